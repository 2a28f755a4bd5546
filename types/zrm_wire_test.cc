/*
 * Tests the wire format: every value type round-trips with its exact type, exceptions come back as
 * their own class or keep an unknown class name, and malformed values and frame bodies are refused
 * with ZR_EProtocolError. The malformed inputs are built byte by byte with Tag and U32, so each
 * one reaches a single decoder check.
 */
#include "types/zrm_wire.h"

#include <gtest/gtest.h>

#include "types/test_errors.h"

namespace {

using zrm::wire::DecodeFrameBody;
using zrm::wire::DecodeValue;
using zrm::wire::EncodeFrame;
using zrm::wire::EncodeValue;

std::string Encoded(const ZR_TAny& v) {
  std::string out;
  EncodeValue(v, out);
  return out;
}

// Bytes of a big-endian 32-bit number.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One type-tag byte, the first byte of every encoded value.
std::string Tag(ZR_TType t) { return std::string(1, static_cast<char>(t)); }

TEST(Wire, EveryTypeRoundTripsWithItsExactType) {
  ZR_TTree tree;
  tree.AddPath("a/b", ZR_TAny(uint8_t{1}));
  ZR_TDict dict;
  dict.Set("M", ZR_TAny("Locate"));
  dict.Set("P2", ZR_TAny(uint16_t{0}));
  // Each type appears at an edge: the largest unsigned values, a negative int32 and time, an empty
  // and a non-ASCII string, a nested empty list and an array with lower bound -3.
  const ZR_TAny values[] = {
      ZR_TAny(),
      ZR_TAny(false),
      ZR_TAny(uint8_t{255}),
      ZR_TAny(uint16_t{65535}),
      ZR_TAny(uint32_t{4294967295u}),
      ZR_TAny(int32_t{-2}),
      ZR_TAny(""),
      ZR_TAny("Grüße"),
      ZR_TAny(ZR_TURL(ZR_TString("file:///x"))),
      ZR_TAny(ZR_TTime::FromMicros(-1)),
      ZR_TAny(ZR_TDataBlock(std::vector<uint8_t>{0, 1, 255})),
      ZR_TAny(ZR_TList{ZR_TAny(1), ZR_TAny(ZR_TList{})}),
      ZR_TAny(ZR_TArray({ZR_TAny("x")}, -3)),
      ZR_TAny(dict),
      ZR_TAny(tree),
      ZR_TAny(ZR_TUserInfo("DAVUZURU", "host")),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.ReadableString().str());
    ZR_TAny back = DecodeValue(Encoded(v));
    // Comparing Type as well as the value catches a value that decodes as equal but under another
    // type.
    EXPECT_EQ(back.Type(), v.Type());
    EXPECT_EQ(back, v);
  }
}

TEST(Wire, FailuresAreRecreatedAsTheirOwnClass) {
  ZRM_RegisterErrorClasses();
  ZRM_ETestDerived original("Shutting down", ZR_TAny("Srv"));
  original.__PREPARE_FOR_THROW__(42, "zrm_tdaemon.cc");
  std::string frame = EncodeFrame(zrm::wire::FrameKind::Error, 7, ZR_TAny(original));
  // substr(4) drops the length prefix, which DecodeFrameBody does not take.
  auto decoded = DecodeFrameBody(std::string_view(frame).substr(4));
  EXPECT_EQ(decoded.kind, zrm::wire::FrameKind::Error);
  EXPECT_EQ(decoded.id, 7u);
  const auto* e = decoded.value.DynamicCast<ZRM_ETestDerived>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ZR_Message(), ZR_TString("Shutting down"));
  EXPECT_EQ(e->ZR_Data(), ZR_TAny("Srv"));
  EXPECT_EQ(e->ZR_ExceptionFile(), ZR_TString("zrm_tdaemon.cc"));
  EXPECT_EQ(e->ZR_ExceptionLine(), 42);
  // The recreated object must still cast to ZRM_EException as well as to its own class.
  EXPECT_NE(decoded.value.DynamicCast<ZRM_EException>(), nullptr);
}

TEST(Wire, UnknownFailureClassKeepsItsName) {
  std::string bytes = Tag(ZR_TType::Exception) + U32(8) + "X_EOther" + U32(2) + "hi" + U32(0) +
                      U32(0) + Tag(ZR_TType::Illegal);
  ZR_TAny v = DecodeValue(bytes);
  ASSERT_NE(v.DynamicCast<ZR_EException>(), nullptr);
  EXPECT_STREQ(v.ClassName(), "X_EOther");
  EXPECT_EQ(v.DynamicCast<ZR_EException>()->ZR_Message(), ZR_TString("hi"));
}

TEST(Wire, MalformedInputIsRefusedWithoutLargeAllocations) {
  std::string deep;
  // Each level is a one-item list, so every count fits the bytes left and only the kMaxDepth bound
  // can refuse the value.
  for (int i = 0; i < 10000; ++i) deep += Tag(ZR_TType::List) + U32(1);
  deep += Tag(ZR_TType::Illegal);
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown tag", std::string(1, '\x63')},
      {"truncated u32", Tag(ZR_TType::UInt32) + "\x01\x02"},
      {"string longer than the frame", Tag(ZR_TType::String) + U32(0xFFFFFFFF) + "abc"},
      {"list count of 4 billion", Tag(ZR_TType::List) + U32(0xFFFFFFFF)},
      {"dict count beyond the bytes", Tag(ZR_TType::Dict) + U32(1000) + U32(1) + "k"},
      {"array bounds overflow", Tag(ZR_TType::Array) + U32(0x7FFFFFFF) + U32(2) +
                                    Tag(ZR_TType::Illegal) + Tag(ZR_TType::Illegal)},
      {"nesting 10000 deep", deep},
      {"bool that is neither", Tag(ZR_TType::Bool) + "\x02"},
      {"trailing bytes", Tag(ZR_TType::Illegal) + "x"},
      {"exception with an empty class name",
       Tag(ZR_TType::Exception) + U32(0) + U32(0) + U32(0) + U32(0) + Tag(ZR_TType::Illegal)},
      {"exception class name with a NUL byte", Tag(ZR_TType::Exception) + U32(3) +
                                                   std::string("X\0Y", 3) + U32(0) + U32(0) +
                                                   U32(0) + Tag(ZR_TType::Illegal)},
  };
  // The empty input fails reading the tag; the huge string and list counts fail against the few
  // bytes present; a lower bound of 0x7FFFFFFF plus 2 elements overflows the array bounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(DecodeValue(c.bytes), ZR_EProtocolError);
  }
}

TEST(Wire, FrameBodiesAreChecked) {
  const std::string bodies[] = {
      "",
      std::string("\x09") + U32(1) + Tag(ZR_TType::Illegal),  // unknown frame kind
      std::string("\x01") + U32(1),                           // no value
      std::string("\x01\x00"),                                // truncated id
  };
  // The bodies are empty, use kind 9 outside 1 to 4, end after the id with no value tag, or end
  // before a 4-byte id.
  for (const auto& body : bodies) EXPECT_THROW(DecodeFrameBody(body), ZR_EProtocolError);
}

}  // namespace
