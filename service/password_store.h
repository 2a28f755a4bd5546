// The service account's password, kept encrypted in the platform store so that the
// installer and the daemon can hand it on to the service settings again.
//
// The cipher is fixed by the stored format: RC4 keyed with the MD5 digest of the pass
// phrase's UTF-16LE bytes (all 16 bytes), over the password's UTF-16LE bytes, so the
// cipher text has two bytes per character. It hides the password from a casual reader of
// the store; it is no protection against anyone who knows the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

/// The fixed pass phrase of the password key.
inline constexpr char kPassPhrase[] = "QuillmoreArt";
/// The store key of service `<name>`'s password is kPasswordStoreKey + name.
inline constexpr char kPasswordStoreKey[] = "SOFTWARE\\Norvane\\";
/// Stored passwords are read back into room for this many characters (UTF-16 code units),
/// the terminator included: a password of 200 characters or more is never set.
inline constexpr size_t kPasswordCapacity = 200;

/// Whether `password` may be set: UTF-8 text of fewer than kPasswordCapacity characters.
bool PasswordFitsStore(const std::string& password);

/// Encrypts `password` (UTF-8) with the key of `passPhrase` into `out` (two bytes per
/// character). False when either is no UTF-8 text, or the cipher fails (the reason, such
/// as a missing OpenSSL provider, goes to standard error).
bool EncryptPassword(const std::string& password, const std::string& passPhrase,
                     std::vector<uint8_t>& out);
/// The reverse, into `out` (UTF-8). False when bytes/2 >= `capacity`, when the plain text
/// is no UTF-16 text or holds a NUL, or the cipher fails.
bool DecryptPassword(const std::vector<uint8_t>& bytes, const std::string& passPhrase,
                     size_t capacity, std::string& out);

/// Writes the cipher text of `password` as REG_BINARY "Access" under the key of `service`
/// (created when missing). 0, or -1 when the password does not fit the store or it cannot
/// be written.
int StorePassword(const std::string& service, const std::string& password);
/// Reads and decrypts the password of `service` (capacity kPasswordCapacity). 0, or -1
/// when there is none: no key, no value, a value of another type or one that does not
/// decrypt.
int ReadStoredPassword(const std::string& service, std::string& password);

}  // namespace service
