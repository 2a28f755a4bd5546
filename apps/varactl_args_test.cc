#include "apps/varactl_args.h"

#include <gtest/gtest.h>

namespace {

TEST(VaractlArguments, EachTypeGivesItsExactValue) {
  ZR_TTree tree;
  tree.Add(ZR_TString("Enabled"), ZR_TAny(true));
  const std::pair<const char*, ZR_TAny> cases[] = {
      {"s:", ZR_TAny("")},
      {"s:a:b c", ZR_TAny("a:b c")},
      {"b:true", ZR_TAny(true)},
      {"u8:255", ZR_TAny(uint8_t{255})},
      {"u16:8088", ZR_TAny(uint16_t{8088})},
      {"u32:4294967295", ZR_TAny(uint32_t{4294967295u})},
      {"i32:-2147483648", ZR_TAny(int32_t{INT32_MIN})},
      {"url:file:///tmp/x", ZR_TAny(ZR_TURL(ZR_TString("file:///tmp/x")))},
      {"user:host\\DAVUZURU", ZR_TAny(ZR_TUserInfo("DAVUZURU", "host"))},
      {"json:{\"Enabled\": true}", ZR_TAny(tree)},
      {"json:[1, -1, null]", ZR_TAny(ZR_TList{ZR_TAny(uint32_t{1}), ZR_TAny(-1), ZR_TAny()})},
      {"json:{\"$u16\": 3}", ZR_TAny(uint16_t{3})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ZR_TAny value = varactl::ParseArgument(text);
    EXPECT_EQ(value.Type(), expected.Type());
    EXPECT_EQ(value, expected);
  }
}

TEST(VaractlArguments, MalformedArgumentsAreRefused) {
  const char* cases[] = {"noType",  "b:yes",    "u8:256",  "u16:-1",   "u32:4294967296",
                         "i32:1x",  "u16:",     "user:x",  "json:{",   "json:1.5",
                         "q:value", "json:{\"$u8\": 300}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(varactl::ParseArgument(text), ZR_EIllegalCast);
  }
}

}  // namespace
