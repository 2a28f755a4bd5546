#include "service/password_store.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/store.h"

namespace service {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Cipher texts made without this code, by Python's hashlib and a hand-written RC4:
//   key = hashlib.md5("QuillmoreArt".encode("utf-16-le")).digest()
//         # 4758d1bd6b6b1ae603bcea6aacee8154
//   rc4(key, password.encode("utf-16-le")).hex()
// and the first checked with `openssl enc -rc4 -K 4758d1bd6b6b1ae603bcea6aacee8154
// -provider legacy -provider default` over the password's UTF-16LE bytes.
TEST(PasswordCipher, MatchesCipherTextsMadeElsewhere) {
  struct Case {
    const char* password;
    const char* cipher;
  } cases[] = {
      {"Sunflower#42", "22ade90891930ead4764fb3ef2925489e957b9a3c2ad7c98"},  // 12 → 24 bytes
      // Two bytes per character, four for one beyond U+FFFF (a surrogate pair).
      {"Grüße€𝄞", "36adee080393b7ad4e64381eb14a2f54"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(EncryptPassword(c.password, kPassPhrase, cipher)) << c.password;
    EXPECT_EQ(Hex(cipher), c.cipher);
    std::string plain;
    ASSERT_TRUE(DecryptPassword(cipher, kPassPhrase, kPasswordCapacity, plain)) << c.password;
    EXPECT_EQ(plain, c.password);
  }
}

TEST(PasswordCipher, DecryptsOnlyUtf16TextWithoutNul) {
  // RC4 adds a key stream: the cipher text of NUL characters is the key stream itself.
  std::vector<uint8_t> stream;
  ASSERT_TRUE(EncryptPassword(std::string(4, '\0'), kPassPhrase, stream));
  auto encrypt = [&](std::vector<uint8_t> plain) {
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= stream[i];
    return plain;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
  } cases[] = {
      {"an odd number of bytes", {'a', 0, 'b'}},
      {"a high surrogate at the end", {'a', 0, 0x00, 0xd8}},
      {"a high surrogate before no low one", {0x00, 0xd8, 'a', 0}},
      {"a low surrogate alone", {0x00, 0xdc, 'a', 0}},
      {"a NUL", {'a', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string plain = "unchanged";
    EXPECT_FALSE(DecryptPassword(encrypt(c.plain), kPassPhrase, kPasswordCapacity, plain))
        << c.what;
    EXPECT_EQ(plain, "unchanged") << c.what;
  }
  std::vector<uint8_t> cipher;
  EXPECT_FALSE(EncryptPassword("\xc3\x28", kPassPhrase, cipher));      // no UTF-8
  EXPECT_FALSE(EncryptPassword("\xed\xa0\x80", kPassPhrase, cipher));  // a surrogate in UTF-8
}

TEST(PasswordCipher, TheCapacityCountsUtf16Characters) {
  const std::string longest(199, 'p');
  const std::string tooLong(200, 'p');
  // A character beyond U+FFFF counts twice, as it takes two UTF-16 code units.
  const std::string tooLongWithPair = "𝄞" + std::string(198, 'p');
  EXPECT_TRUE(PasswordFitsStore(longest));
  EXPECT_FALSE(PasswordFitsStore(tooLong));
  EXPECT_FALSE(PasswordFitsStore(tooLongWithPair));

  std::vector<uint8_t> cipher;
  std::string plain;
  ASSERT_TRUE(EncryptPassword(longest, kPassPhrase, cipher));
  EXPECT_TRUE(DecryptPassword(cipher, kPassPhrase, 200, plain));
  EXPECT_FALSE(DecryptPassword(cipher, kPassPhrase, 199, plain));
  ASSERT_TRUE(EncryptPassword(tooLong, kPassPhrase, cipher));
  EXPECT_FALSE(DecryptPassword(cipher, kPassPhrase, 200, plain));
}

TEST(PasswordStore, StoresTheCipherTextAsAccessAndReadsItBack) {
  ASSERT_EQ(StorePassword("MyDaemon", "Sunflower#42"), 0);
  platform::RegValue access;
  ASSERT_EQ(platform::Store::Default().ReadValue("SOFTWARE\\Norvane\\MyDaemon", "Access", access),
            platform::kSuccess);
  EXPECT_EQ(access.type, platform::RegType::Binary);
  EXPECT_EQ(Hex(access.binary), "22ade90891930ead4764fb3ef2925489e957b9a3c2ad7c98");
  std::string password;
  ASSERT_EQ(ReadStoredPassword("MyDaemon", password), 0);
  EXPECT_EQ(password, "Sunflower#42");

  // A password that could not be read back is not stored, and the old one stays.
  EXPECT_EQ(StorePassword("MyDaemon", std::string(200, 'p')), -1);
  ASSERT_EQ(ReadStoredPassword("MyDaemon", password), 0);
  EXPECT_EQ(password, "Sunflower#42");
}

TEST(PasswordStore, ReadsNoPasswordFromAMissingMistypedOrUndecipherableValue) {
  platform::Store& store = platform::Store::Default();
  struct Case {
    const char* service;
    platform::RegValue access;  // none written when of type None
  } cases[] = {
      {"NoSuchService", {}},
      {"StoredAsText", platform::RegValue::Sz("Sunflower#42")},
      {"OddLength", platform::RegValue::Binary({1, 2, 3})},
      {"TooLong", platform::RegValue::Binary(std::vector<uint8_t>(400, 7))},
  };
  for (const Case& c : cases) {
    std::string key = std::string(kPasswordStoreKey) + c.service;
    if (c.access.type != platform::RegType::None) {
      ASSERT_EQ(store.CreateKey(key), platform::kSuccess);
      ASSERT_EQ(store.WriteValue(key, "Access", c.access), platform::kSuccess);
    }
    std::string password = "unchanged";
    EXPECT_EQ(ReadStoredPassword(c.service, password), -1) << c.service;
    EXPECT_EQ(password, "unchanged") << c.service;
  }
}

}  // namespace
}  // namespace service
