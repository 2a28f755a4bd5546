/*
 * Checks that Typed style round-trips each storable type, that Display style gives the exact
 * expected text, and that FromJson refuses values outside its table.
 */
#include "types/zr_json.h"

#include <gtest/gtest.h>

namespace {

TEST(ZrJson, TypedStyleRoundTripsEveryStorableType) {
  ZR_TTree tree;
  tree.AddPath("Servers/Echo/Priority", ZR_TAny(uint32_t{50}));
  tree.AddPath("Servers/Echo/Port", ZR_TAny(uint16_t{1}));
  tree.AddPath("Servers/Echo/Level", ZR_TAny(uint8_t{2}));
  // 7 needs the "$i32" marker and -7 does not; the zero-based array needs "$base".
  tree.AddPath("Servers/Echo/Offset", ZR_TAny(int32_t{7}));
  tree.AddPath("Servers/Echo/Delta", ZR_TAny(int32_t{-7}));
  tree.AddPath("Servers/Echo/Parameters", ZR_TAny(ZR_TArray({ZR_TAny("-v")})));
  tree.AddPath("Servers/Echo/ZeroBased", ZR_TAny(ZR_TArray({ZR_TAny("a")}, 0)));
  tree.AddPath("Servers/Echo/Path", ZR_TAny(ZR_TList{ZR_TAny(ZR_TURL(ZR_TString("file:///b")))}));
  tree.AddPath("Servers/Echo/Unset", ZR_TAny());
  tree.AddPath("Servers/Echo/Enabled", ZR_TAny(false));
  auto json = zr_json::ToJson(ZR_TAny(tree), zr_json::Style::Typed);
  // Going through text makes the parser pick unsigned or signed number types itself, as it would
  // for a stored file.
  ZR_TAny back = zr_json::FromJson(nlohmann::json::parse(json.dump()));
  EXPECT_EQ(back, ZR_TAny(tree)) << json.dump();
}

TEST(ZrJson, DisplayStyleIsPlainJson) {
  ZR_TDict d;
  d.Set("Port", ZR_TAny(uint16_t{80}));
  // Four bytes leave one byte past a full group, so the encoding ends in "==".
  d.Set("Block", ZR_TAny(ZR_TDataBlock(std::vector<uint8_t>{'h', 'i', '!', '?'})));
  d.Set("User", ZR_TAny(ZR_TUserInfo("n", "d")));
  EXPECT_EQ(zr_json::ToJson(ZR_TAny(d), zr_json::Style::Display).dump(),
            R"({"Block":{"base64":"aGkhPw=="},"Port":80,"User":{"domain":"d","name":"n"}})");
}

TEST(ZrJson, ValuesBeyondTheTableAreRefused) {
  // Each case trips a different check: a fraction, one past UINT32_MAX, one below INT32_MIN, the
  // "$u16" range, the "$url" type, the "$array" type.
  const char* cases[] = {"1.5", "4294967296", "-2147483649", R"({"$u16": 70000})",
                         R"({"$url": 1})", R"({"$array": 1})"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(zr_json::FromJson(nlohmann::json::parse(text)), ZR_EIllegalCast);
  }
}

}  // namespace
