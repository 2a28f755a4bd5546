/*
 * Table-driven tests of varactl's argument parsing and argument-count checks. Each case runs under
 * SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "apps/varactl_args.h"

#include <gtest/gtest.h>

namespace {

TEST(VaractlArguments, EachTypeGivesItsExactValue) {
  ZR_TTree tree;
  tree.Add(ZR_TString("Enabled"), ZR_TAny(true));
  // Each expected value fixes the exact type as well as the content. For example, JSON 1 must
  // become a uint32_t and -1 an int, while {"$u16": 3} must become uint16_t.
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
    // The type is checked on its own as well as through equality, so a value of the right content
    // but the wrong type fails here.
    EXPECT_EQ(value.Type(), expected.Type());
    EXPECT_EQ(value, expected);
  }
}

TEST(VaractlArguments, MalformedArgumentsAreRefused) {
  // One case per way to fail: no colon, a bad boolean, values past either end of a range, a
  // trailing character, an empty number, a user without a backslash, broken JSON, a fraction, an
  // unknown type, and an out-of-range $u8.
  const char* cases[] = {"noType",         "b:yes",    "u8:256",  "u16:-1",
                         "u32:4294967296", "i32:1x",   "u16:",    "user:x",
                         "json:{",         "json:1.5", "q:value", "json:{\"$u8\": 300}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(varactl::ParseArgument(text), ZR_EIllegalCast);
  }
}

TEST(VaractlArguments, ArgumentCountsOfTheDaemonsMethods) {
  const struct {
    const char* method;
    size_t given;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"Locate", 3, ""},
      {"Locate", 2,
       "Locate takes 3 arguments (server name, instance (0: any), location mode (0: start when "
       "needed, 1: wait for one being started, 2: running only)), 2 given"},
      {"Locate", 4, "takes 3 arguments"},
      {"Servers", 0, ""},
      {"Servers", 1, ""},
      {"Servers", 2, "Servers takes at most 1 argument (server name or \"*\"), 2 given"},
      {"Register", 3, ""},
      {"Register", 2, "Register takes at least 3 arguments"},
      {"GetNrCPU", 1, "GetNrCPU takes no arguments, 1 given"},
      {"LogBlock", 3, ""},  // "P1" is not read but must be there for "P2" and "P3"
      {"LogBlock", 2, "LogBlock takes 3 arguments (unused, first byte, last byte), 2 given"},
      {"SomeOtherServersMethod", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.given));
    std::string problem = varactl::CheckArgumentCount(c.method, c.given);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      // A non-empty expectation only has to appear inside the message, so a case can pin just the
      // part it cares about, such as "takes 3 arguments".
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

}  // namespace
