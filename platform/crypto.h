// The cryptography of the service's password store and key container, through OpenSSL's
// libcrypto, which the first call loads (platform/shared_library.h). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// The MD5 digest of `data`. False with `problem` set when it cannot be computed.
bool Md5(const std::vector<uint8_t>& data, std::array<uint8_t, 16>& digest, std::string& problem);

/// RC4 with `key` over `data` into `out` (the same length; encrypting and decrypting are
/// one operation). OpenSSL keeps RC4 in its "legacy" provider: false with `problem` saying
/// so when that provider cannot be loaded, or why else it failed.
bool Rc4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
         std::vector<uint8_t>& out, std::string& problem);

/// A new key pair on the elliptic curve P-256 as PEM text (the PKCS #8 private key, which
/// holds the public key too). False with `problem` set on failure.
bool GenerateKeyPair(std::string& pem, std::string& problem);

}  // namespace platform
