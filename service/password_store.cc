#include "service/password_store.h"

#include <array>
#include <iostream>

#include "platform/crypto.h"
#include "platform/store.h"
#include "service/utf16.h"

namespace service {
namespace {

constexpr char kAccessValue[] = "Access";

/// The RC4 key of `passPhrase`: the MD5 digest of its UTF-16LE bytes.
bool PasswordKey(const std::string& passPhrase, std::vector<uint8_t>& key, std::string& problem) {
  std::vector<uint8_t> phrase;
  std::array<uint8_t, 16> digest;
  if (!Utf8ToUtf16Le(passPhrase, phrase)) {
    problem = "the pass phrase is no UTF-8 text";
    return false;
  }
  if (!platform::Md5(phrase, digest, problem)) return false;
  key.assign(digest.begin(), digest.end());
  return true;
}

/// RC4 with the key of `passPhrase`; a failure's reason goes to standard error, since it
/// is the system's (a missing provider), not the caller's.
bool Crypt(const std::vector<uint8_t>& in, const std::string& passPhrase,
           std::vector<uint8_t>& out) {
  std::vector<uint8_t> key;
  std::string problem;
  if (PasswordKey(passPhrase, key, problem) && platform::Rc4(key, in, out, problem)) return true;
  std::cerr << "VARA: password encryption failed: " << problem << std::endl;
  return false;
}

std::string KeyOf(const std::string& service) { return kPasswordStoreKey + service; }

}  // namespace

bool PasswordFitsStore(const std::string& password) {
  std::vector<uint8_t> bytes;
  return Utf8ToUtf16Le(password, bytes) && bytes.size() / 2 < kPasswordCapacity;
}

bool EncryptPassword(const std::string& password, const std::string& passPhrase,
                     std::vector<uint8_t>& out) {
  std::vector<uint8_t> plain;
  return Utf8ToUtf16Le(password, plain) && Crypt(plain, passPhrase, out);
}

bool DecryptPassword(const std::vector<uint8_t>& bytes, const std::string& passPhrase,
                     size_t capacity, std::string& out) {
  std::vector<uint8_t> plain;
  std::string text;
  if (bytes.size() / 2 >= capacity || !Crypt(bytes, passPhrase, plain) ||
      !Utf16LeToUtf8(plain, text) || text.find('\0') != std::string::npos) {
    return false;
  }
  out = text;
  return true;
}

int StorePassword(const std::string& service, const std::string& password) {
  std::vector<uint8_t> cipher;
  if (!PasswordFitsStore(password) || !EncryptPassword(password, kPassPhrase, cipher)) return -1;
  platform::Store& store = platform::Store::Default();
  if (store.CreateKey(KeyOf(service)) != platform::kSuccess ||
      store.WriteValue(KeyOf(service), kAccessValue, platform::RegValue::Binary(cipher)) !=
          platform::kSuccess) {
    return -1;
  }
  return 0;
}

int ReadStoredPassword(const std::string& service, std::string& password) {
  platform::RegValue value;
  if (platform::Store::Default().ReadValue(KeyOf(service), kAccessValue, value) !=
          platform::kSuccess ||
      value.type != platform::RegType::Binary) {
    return -1;
  }
  return DecryptPassword(value.binary, kPassPhrase, kPasswordCapacity, password) ? 0 : -1;
}

}  // namespace service
