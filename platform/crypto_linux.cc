#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <memory>

namespace platform {
namespace {

/// `what`, followed by the errors OpenSSL queued on this thread (which this takes).
std::string OpenSslProblem(std::string what) {
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    what += "; ";
    what += text;
  }
  return what;
}

/// A library context of this layer's own, with the default and the legacy provider:
/// loading the legacy provider then changes nothing for other users of OpenSSL in this
/// process. Made on first use, never freed.
struct Library {
  OSSL_LIB_CTX* context = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  std::string md5Problem;  ///< why `md5` is null
  std::string rc4Problem;  ///< why `rc4` is null
};

Library Load() {
  Library library;
  library.context = OSSL_LIB_CTX_new();
  if (library.context == nullptr || OSSL_PROVIDER_load(library.context, "default") == nullptr) {
    library.md5Problem = library.rc4Problem =
        OpenSslProblem("OpenSSL's default provider could not be loaded");
    return library;
  }
  library.md5 = EVP_MD_fetch(library.context, "MD5", nullptr);
  if (library.md5 == nullptr) library.md5Problem = OpenSslProblem("OpenSSL has no MD5");
  if (OSSL_PROVIDER_load(library.context, "legacy") == nullptr) {
    library.rc4Problem = OpenSslProblem(
        "RC4 needs OpenSSL's legacy provider (legacy.so among OpenSSL's modules), which "
        "could not be loaded");
    return library;
  }
  library.rc4 = EVP_CIPHER_fetch(library.context, "RC4", nullptr);
  if (library.rc4 == nullptr) library.rc4Problem = OpenSslProblem("OpenSSL has no RC4");
  return library;
}

const Library& TheLibrary() {
  static const Library library = Load();
  return library;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool Md5(const std::vector<uint8_t>& data, std::array<uint8_t, 16>& digest, std::string& problem) {
  const Library& library = TheLibrary();
  if (library.md5 == nullptr) {
    problem = library.md5Problem;
    return false;
  }
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, library.md5, nullptr) != 1 ||
      length != digest.size()) {
    problem = OpenSslProblem("MD5 failed");
    return false;
  }
  return true;
}

bool Rc4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
         std::vector<uint8_t>& out, std::string& problem) {
  const Library& library = TheLibrary();
  if (library.rc4 == nullptr) {
    problem = library.rc4Problem;
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  out.resize(data.size());
  int length = 0;
  // The key length first, then the key: RC4 takes keys of any length.
  bool done = context != nullptr &&
              EVP_EncryptInit_ex2(context.get(), library.rc4, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) == 1 &&
              EVP_EncryptInit_ex2(context.get(), nullptr, key.data(), nullptr, nullptr) == 1 &&
              EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(),
                                static_cast<int>(data.size())) == 1 &&
              static_cast<size_t>(length) == data.size();
  if (!done) problem = OpenSslProblem("RC4 failed");
  return done;
}

bool GenerateKeyPair(std::string& pem, std::string& problem) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_Q_keygen(TheLibrary().context, nullptr, "EC", "P-256"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (key == nullptr || bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    problem = OpenSslProblem("A key pair could not be generated");
    return false;
  }
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  pem.assign(text, static_cast<size_t>(length));
  return true;
}

}  // namespace platform
