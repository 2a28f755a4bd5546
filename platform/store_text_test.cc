/*
 * Tests the text conversions with tables of cases. Values are parsed, printed in both forms,
 * rebuilt from TypeName and DataWords, and parsed again to an equal value. Malformed input must
 * fail with a reason containing an expected fragment, and access modes must map both ways by name.
 * Every message names the failing row's words through Describe.
 */
#include "platform/store_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

using Words = std::vector<std::string>;

// Quotes every word after a space so that empty words stay visible; for example, {"a", ""} gives "
// 'a' ''".
std::string Describe(const Words& words) {
  std::string text;
  for (const std::string& w : words) text += " '" + w + "'";
  return text;
}

// Each value is parsed, printed as get and list print it, and parsed again from its
// printed words, which must give the same value.
TEST(StoreTextTest, ValuesRoundTripThroughTheirText) {
  // The rows cover a lowercase type name, leading zeros, the largest DWORD, mixed-case and empty
  // hex words, and control characters that only the listing escapes (tab as \x09, DEL as \x7f).
  const struct {
    Words words;  // TYPE DATA...
    std::string printed;
    std::string listed;  // as the value "V" of a listing
  } cases[] = {
      {{"REG_SZ", "hello world"}, "hello world\n", "V\tREG_SZ\thello world\n"},
      {{"REG_SZ", ""}, "\n", "V\tREG_SZ\t\n"},
      {{"REG_EXPAND_SZ", "tab\there"}, "tab\there\n", "V\tREG_EXPAND_SZ\ttab\\x09here\n"},
      {{"reg_dword", "0042"}, "42\n", "V\tREG_DWORD\t42\n"},
      {{"REG_DWORD", "4294967295"}, "4294967295\n", "V\tREG_DWORD\t4294967295\n"},
      {{"REG_BINARY", "00FF1a", "", "02"}, "00ff1a02\n", "V\tREG_BINARY\t00ff1a02\n"},
      {{"REG_BINARY"}, "\n", "V\tREG_BINARY\t\n"},
      {{"REG_MULTI_SZ", "a", "b\x7f", ""}, "a\nb\x7f\n\n", "V\tREG_MULTI_SZ\ta\tb\\x7f\t\n"},
      {{"REG_MULTI_SZ"}, "", "V\tREG_MULTI_SZ\n"},
  };
  for (const auto& c : cases) {
    std::string problem;
    std::optional<RegValue> value = ParseValue(c.words, problem);
    ASSERT_TRUE(value) << Describe(c.words) << ": " << problem;
    EXPECT_EQ(FormatValue(*value), c.printed) << Describe(c.words);
    EXPECT_EQ(FormatValueLine("V", *value), c.listed) << Describe(c.words);

    // TYPE and DATA are rebuilt from the parsed value rather than from c.words, so "reg_dword
    // 0042" must come back equal from "REG_DWORD 42".
    Words again{std::string(TypeName(value->type))};
    for (const std::string& word : DataWords(*value)) again.push_back(word);
    EXPECT_EQ(ParseValue(again, problem), value) << Describe(again) << ": " << problem;
  }
  // A newline in a subkey name becomes \x0a before the trailing backslash.
  EXPECT_EQ(FormatSubkeyLine("Sub\nKey"), "Sub\\x0aKey\\\n");
}

TEST(StoreTextTest, BadTypeOrDataSaysWhy) {
  // Each row holds only a fragment of the expected message, and it is checked with find, so DWORD
  // rows need not spell out the leading type name.
  const struct {
    Words words;
    std::string problem;
  } cases[] = {
      {{}, "no TYPE"},
      {{"REG_QWORD", "1"}, "unknown TYPE REG_QWORD"},
      {{"REG_NONE"}, "unknown TYPE REG_NONE"},
      {{"REG_SZ"}, "REG_SZ takes exactly one DATA"},
      {{"REG_EXPAND_SZ", "a", "b"}, "REG_EXPAND_SZ takes exactly one DATA"},
      {{"REG_DWORD"}, "REG_DWORD takes exactly one DATA"},
      {{"REG_DWORD", "-1"}, "must be a decimal number from 0 to 4294967295: -1"},
      {{"REG_DWORD", "4294967296"}, "must be a decimal number from 0 to 4294967295: 4294967296"},
      {{"REG_DWORD", "12x"}, "must be a decimal number from 0 to 4294967295: 12x"},
      {{"REG_DWORD", "0x10"}, "must be a decimal number from 0 to 4294967295: 0x10"},
      {{"REG_DWORD", ""}, "must be a decimal number from 0 to 4294967295: "},
      {{"REG_BINARY", "00", "abc"}, "REG_BINARY DATA must be pairs of hex digits: abc"},
      {{"REG_BINARY", "zz"}, "REG_BINARY DATA must be pairs of hex digits: zz"},
  };
  for (const auto& c : cases) {
    std::string problem;
    // The value must be absent, and `problem` must also be set, as checked on the next line.
    EXPECT_EQ(ParseValue(c.words, problem), std::nullopt) << Describe(c.words);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << Describe(c.words) << ": " << problem;
  }
}

TEST(StoreTextTest, AccessModesByName) {
  const struct {
    KeyAccess access;
    std::string name;
  } cases[] = {
      {KeyAccess::ReadWrite, "read,write"},
      {KeyAccess::Read, "read"},
      {KeyAccess::Write, "write"},
      {KeyAccess::None, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessName(c.access), c.name);
    EXPECT_EQ(AccessFromName(c.name), c.access) << c.name;
  }
  // Mixed case matches, while the names below, which are reordered, spaced, abbreviated, partial
  // or empty, must all fail.
  EXPECT_EQ(AccessFromName("Read,Write"), KeyAccess::ReadWrite);
  for (const char* name : {"", "write,read", "read write", "rw", "read,"}) {
    EXPECT_EQ(AccessFromName(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace platform
