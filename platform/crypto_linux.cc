/*
 * Computes MD5, RC4 and P-256 key pairs with libcrypto loaded at run time, calling it only through
 * function pointers found by name. The first call of any of the three builds one Library: it loads
 * libcrypto, makes a library context of its own, loads the default provider, fetches MD5, then
 * loads the legacy provider and fetches RC4. A step that fails leaves its pointer null and its
 * reason as text, and the calls that need it return that text instead of retrying.
 */
#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <memory>

#include "platform/shared_library.h"

namespace platform {
namespace {

/// The libcrypto of the OpenSSL whose headers this was built with.
constexpr char kLibCrypto[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

/// The functions of libcrypto this layer calls, found when it is loaded.
struct OpenSslApi {
  // Each pointer has the exact type of the libcrypto function of the same name, so every call
  // through it is checked against the headers.
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
  decltype(&::OSSL_LIB_CTX_new) OSSL_LIB_CTX_new = nullptr;
  decltype(&::OSSL_PROVIDER_load) OSSL_PROVIDER_load = nullptr;
  decltype(&::EVP_MD_fetch) EVP_MD_fetch = nullptr;
  decltype(&::EVP_CIPHER_fetch) EVP_CIPHER_fetch = nullptr;
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_set_key_length) EVP_CIPHER_CTX_set_key_length = nullptr;
  decltype(&::EVP_EncryptInit_ex2) EVP_EncryptInit_ex2 = nullptr;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate = nullptr;
  decltype(&::EVP_PKEY_Q_keygen) EVP_PKEY_Q_keygen = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::BIO_new) BIO_new = nullptr;
  decltype(&::BIO_s_mem) BIO_s_mem = nullptr;
  decltype(&::BIO_ctrl) BIO_ctrl = nullptr;
  decltype(&::BIO_free) BIO_free = nullptr;
  decltype(&::PEM_write_bio_PrivateKey) PEM_write_bio_PrivateKey = nullptr;

  /// Finds every function; false when one is missing.
  bool Find(SharedLibrary& library) {
// Stringizes the member name, so each symbol is looked up under the name of the member it fills;
// the && chain stops at the first symbol that is missing.
#define VARA_FIND(name) library.Find(#name, name)
    return VARA_FIND(ERR_get_error) && VARA_FIND(ERR_error_string_n) &&
           VARA_FIND(OSSL_LIB_CTX_new) && VARA_FIND(OSSL_PROVIDER_load) &&
           VARA_FIND(EVP_MD_fetch) && VARA_FIND(EVP_CIPHER_fetch) && VARA_FIND(EVP_Digest) &&
           VARA_FIND(EVP_CIPHER_CTX_new) && VARA_FIND(EVP_CIPHER_CTX_free) &&
           VARA_FIND(EVP_CIPHER_CTX_set_key_length) && VARA_FIND(EVP_EncryptInit_ex2) &&
           VARA_FIND(EVP_EncryptUpdate) && VARA_FIND(EVP_PKEY_Q_keygen) &&
           VARA_FIND(EVP_PKEY_free) && VARA_FIND(BIO_new) && VARA_FIND(BIO_s_mem) &&
           VARA_FIND(BIO_ctrl) && VARA_FIND(BIO_free) && VARA_FIND(PEM_write_bio_PrivateKey);
#undef VARA_FIND
  }
};

/// libcrypto with a library context of this layer's own, holding the default and the
/// legacy provider: loading the legacy provider then changes nothing for other users of
/// OpenSSL in this process. Made on first use, never freed.
struct Library {
  OpenSslApi api;
  OSSL_LIB_CTX* context = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  std::string problem;     ///< why `context` is null
  std::string md5Problem;  ///< why `md5` is null
  std::string rc4Problem;  ///< why `rc4` is null

  /// `what`, followed by the errors OpenSSL queued on this thread (which this takes).
  std::string Problem(std::string what) const {
    // ERR_get_error returns 0 once this thread's queue is empty, which ends the loop; each code
    // becomes text of at most 255 characters.
    while (unsigned long code = api.ERR_get_error()) {
      char text[256];
      api.ERR_error_string_n(code, text, sizeof text);
      what += "; ";
      what += text;
    }
    return what;
  }
};

// When a symbol is missing or the default provider fails, all three reasons get the same text and
// nothing else is tried.
Library Load() {
  Library library;
  // The SharedLibrary is never deleted, so the function pointers found in it stay valid for the
  // life of the process.
  static SharedLibrary* const crypto = new SharedLibrary(kLibCrypto);
  if (!library.api.Find(*crypto)) {
    library.problem = library.md5Problem = library.rc4Problem =
        std::string("OpenSSL's ") + kLibCrypto + " could not be loaded: " + crypto->Problem();
    return library;
  }
  library.context = library.api.OSSL_LIB_CTX_new();
  if (library.context == nullptr ||
      library.api.OSSL_PROVIDER_load(library.context, "default") == nullptr) {
    // Clearing the context makes GenerateKeyPair report this problem.
    library.context = nullptr;
    library.problem = library.md5Problem = library.rc4Problem =
        library.Problem("OpenSSL's default provider could not be loaded");
    return library;
  }
  library.md5 = library.api.EVP_MD_fetch(library.context, "MD5", nullptr);
  if (library.md5 == nullptr) library.md5Problem = library.Problem("OpenSSL has no MD5");
  // The legacy provider is loaded only after MD5 is fetched, so its absence fails RC4 alone and
  // leaves MD5 and key generation working.
  if (library.api.OSSL_PROVIDER_load(library.context, "legacy") == nullptr) {
    library.rc4Problem = library.Problem(
        "RC4 needs OpenSSL's legacy provider (legacy.so among OpenSSL's modules), which "
        "could not be loaded");
    return library;
  }
  library.rc4 = library.api.EVP_CIPHER_fetch(library.context, "RC4", nullptr);
  if (library.rc4 == nullptr) library.rc4Problem = library.Problem("OpenSSL has no RC4");
  return library;
}

const Library& TheLibrary() {
  // A function-local static is initialized once, also when threads race for it; a failed load is
  // kept and never retried.
  static const Library library = Load();
  return library;
}

}  // namespace

bool Md5(const std::vector<uint8_t>& data, std::array<uint8_t, 16>& digest, std::string& problem) {
  const Library& library = TheLibrary();
  if (library.md5 == nullptr) {
    problem = library.md5Problem;
    return false;
  }
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and stores the digest's length; a length other than 16 counts
  // as a failure too.
  if (library.api.EVP_Digest(data.data(), data.size(), digest.data(), &length, library.md5,
                             nullptr) != 1 ||
      length != digest.size()) {
    problem = library.Problem("MD5 failed");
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
  const OpenSslApi& api = library.api;
  // The context is freed through libcrypto's own EVP_CIPHER_CTX_free on every return.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(api.EVP_CIPHER_CTX_free)> context(
      api.EVP_CIPHER_CTX_new(), api.EVP_CIPHER_CTX_free);
  // RC4 is a stream cipher: its output is as long as its input, which the length check below
  // confirms.
  out.resize(data.size());
  int length = 0;
  // The key length first, then the key: RC4 takes keys of any length.
  bool done = context != nullptr &&
              api.EVP_EncryptInit_ex2(context.get(), library.rc4, nullptr, nullptr, nullptr) == 1 &&
              api.EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) == 1 &&
              api.EVP_EncryptInit_ex2(context.get(), nullptr, key.data(), nullptr, nullptr) == 1 &&
              api.EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(),
                                    static_cast<int>(data.size())) == 1 &&
              static_cast<size_t>(length) == data.size();
  if (!done) problem = library.Problem("RC4 failed");
  return done;
}

bool GenerateKeyPair(std::string& pem, std::string& problem) {
  const Library& library = TheLibrary();
  // Key generation needs only the context and its default provider, not MD5 or RC4.
  if (library.context == nullptr) {
    problem = library.problem;
    return false;
  }
  const OpenSslApi& api = library.api;
  // The key is made in this layer's context; for "EC" the extra argument names the curve.
  std::unique_ptr<EVP_PKEY, decltype(api.EVP_PKEY_free)> key(
      api.EVP_PKEY_Q_keygen(library.context, nullptr, "EC", "P-256"), api.EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(api.BIO_free)> bio(api.BIO_new(api.BIO_s_mem()), api.BIO_free);
  // With no cipher and no passphrase the private key is written unencrypted.
  if (key == nullptr || bio == nullptr ||
      api.PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) != 1) {
    problem = library.Problem("A key pair could not be generated");
    return false;
  }
  char* text = nullptr;
  // What BIO_get_mem_data does.
  long length = api.BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &text);
  pem.assign(text, static_cast<size_t>(length));
  return true;
}

}  // namespace platform
