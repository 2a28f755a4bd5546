/*
 * Unit tests for the value library. They cover ZR_TAny's exact type tags, casts by name, deep
 * copies and printed forms, then strings, trees, arrays, lists, URLs, times, exceptions and the
 * class registry. Each test builds its own values, with SampleTree providing a small tree for two
 * of them. The exception tests call ZRM_RegisterErrorClasses first so the registry knows the test
 * classes.
 */
#include "types/zr_types.h"

#include <gtest/gtest.h>

#include "types/test_errors.h"

namespace {

// One row of the type table: a held value with the type tag and class name it must report.
struct HeldCase {
  const char* label;
  ZR_TAny value;
  ZR_TType type;
  const char* className;
};

ZR_TTree SampleTree() {
  ZR_TTree tree;
  // AddPath creates the branches along the path, so Hosts and the Port leaf end up in the same
  // branch.
  tree.AddPath("Servers/VARA/Hosts/h1/Enabled", ZR_TAny(true));
  tree.AddPath("Servers/VARA/Port", ZR_TAny(uint16_t{8088}));
  return tree;
}

TEST(ZR_TAny, HoldsEveryTypeWithItsExactType) {
  // The second argument sets the lower bound to 0; see LowerBoundIndexing.
  ZR_TArray array({ZR_TAny("a")}, 0);
  ZR_TDict dict;
  dict.Set("k", ZR_TAny(int32_t{-1}));
  const HeldCase cases[] = {
      {"illegal", ZR_TAny(), ZR_TType::Illegal, "ZR_TIllegal"},
      {"bool", ZR_TAny(true), ZR_TType::Bool, "ZR_TBool"},
      {"u8", ZR_TAny(uint8_t{7}), ZR_TType::UInt8, "ZR_TUInt8"},
      {"u16", ZR_TAny(uint16_t{7}), ZR_TType::UInt16, "ZR_TUInt16"},
      {"u32", ZR_TAny(uint32_t{7}), ZR_TType::UInt32, "ZR_TUInt32"},
      {"i32", ZR_TAny(int32_t{-7}), ZR_TType::Int32, "ZR_TInt32"},
      {"string", ZR_TAny("text"), ZR_TType::String, "ZR_TString"},
      {"url", ZR_TAny(ZR_TURL(ZR_TString("file:///x"))), ZR_TType::URL, "ZR_TURL"},
      {"time", ZR_TAny(ZR_TTime::FromMicros(5)), ZR_TType::Time, "ZR_TTime"},
      {"data", ZR_TAny(ZR_TDataBlock(3)), ZR_TType::DataBlock, "ZR_TDataBlock"},
      {"list", ZR_TAny(ZR_TList{ZR_TAny(1)}), ZR_TType::List, "ZR_TList"},
      {"array", ZR_TAny(array), ZR_TType::Array, "ZR_TArray"},
      {"dict", ZR_TAny(dict), ZR_TType::Dict, "ZR_TDict"},
      {"tree", ZR_TAny(SampleTree()), ZR_TType::Tree, "ZR_TTree"},
      {"user", ZR_TAny(ZR_TUserInfo("u", "d")), ZR_TType::UserInfo, "ZR_TUserInfo"},
      {"exception", ZR_TAny(ZRM_ETestSibling("x")), ZR_TType::Exception, "ZRM_ETestSibling"},
  };
  // The name list covers every class except the illegal and exception ones. Each case must cast by
  // name to its own class only, and the illegal value and the exception to none of them.
  const char* allNames[] = {"ZR_TBool",   "ZR_TUInt8", "ZR_TUInt16", "ZR_TUInt32",    "ZR_TInt32",
                            "ZR_TString", "ZR_TURL",   "ZR_TTime",   "ZR_TDataBlock", "ZR_TList",
                            "ZR_TArray",  "ZR_TDict",  "ZR_TTree",   "ZR_TUserInfo"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.Type(), c.type);
    EXPECT_STREQ(c.value.ClassName(), c.className);
    for (const char* name : allNames) {
      bool same = std::string(name) == c.className;
      EXPECT_EQ(c.value.DynamicCast(name) != nullptr, same) << name;
    }
    // Comparing each copy with its original exercises operator== on every held type, including
    // containers and exceptions.
    ZR_TAny copy = c.value;
    EXPECT_EQ(copy, c.value);
  }
}

TEST(ZR_TAny, IntegerWidthsStayDistinct) {
  // A uint16 and a uint32 both holding 5 compare unequal and do not cast to each other, because
  // width is part of the type. As throws ZR_EIllegalCast on any mismatch, including an empty
  // value.
  EXPECT_NE(ZR_TAny(uint16_t{5}), ZR_TAny(uint32_t{5}));
  EXPECT_EQ(ZR_TAny(uint16_t{5}).DynamicCast<uint32_t>(), nullptr);
  EXPECT_EQ(*ZR_TAny(uint16_t{5}).DynamicCast<uint16_t>(), 5);
  EXPECT_THROW(ZR_TAny(uint16_t{5}).As<uint32_t>(), ZR_EIllegalCast);
  EXPECT_THROW(ZR_TAny().As<ZR_TString>(), ZR_EIllegalCast);
}

TEST(ZR_TAny, CopiesAreDeep) {
  ZR_TList list{ZR_TAny("a")};
  ZR_TAny original(list);
  ZR_TAny copy = original;
  // Adding to the copy's list must leave the original at one entry, which shows the copy holds its
  // own list.
  copy.DynamicCast<ZR_TList>()->Add(ZR_TAny("b"));
  EXPECT_EQ(original.DynamicCast<ZR_TList>()->Entries(), 1u);
  EXPECT_EQ(copy.DynamicCast<ZR_TList>()->Entries(), 2u);
}

TEST(ZR_TAny, ExceptionsCastByClassAndBaseName) {
  ZR_TAny v(ZRM_ETestDerived("m", ZR_TAny("srv")));
  // Casts by name follow the chain of parent classes up to ZR_EException but never reach a sibling
  // that shares the base.
  EXPECT_NE(v.DynamicCast("ZRM_ETestBase"), nullptr);
  EXPECT_NE(v.DynamicCast("ZR_EException"), nullptr);
  EXPECT_EQ(v.DynamicCast("ZRM_ETestSibling"), nullptr);
  EXPECT_NE(v.DynamicCast<ZRM_ETestBase>(), nullptr);
  EXPECT_EQ(v.DynamicCast<ZRM_ETestSibling>(), nullptr);
}

TEST(ZR_TAny, PrintedAndReadableForms) {
  ZR_TDict d;
  d.Set("Name", ZR_TAny("x"));
  d.Set("Port", ZR_TAny(uint16_t{80}));
  EXPECT_EQ(ZR_TAny("abc").PrintString(), ZR_TString("abc"));
  EXPECT_EQ(ZR_TAny("abc").ReadableString(), ZR_TString("\"abc\""));
  // Quotes, backslashes and control characters are escaped, so a value cannot end a log
  // line or pass for another value.
  EXPECT_EQ(ZR_TAny("a\"b\\c\nd\x1f").ReadableString(), ZR_TString("\"a\\\"b\\\\c\\x0ad\\x1f\""));
  EXPECT_EQ(ZR_TAny(uint32_t{1234}).PrintString(), ZR_TString("1234"));
  EXPECT_EQ(ZR_TAny(d).ReadableString(), ZR_TString("{\"Name\": \"x\", \"Port\": 80}"));
  EXPECT_EQ(ZR_TAny(ZR_TList{ZR_TAny(true), ZR_TAny()}).PrintString(),
            ZR_TString("[true, <illegal>]"));
  // User info prints the second constructor argument, a backslash, then the first.
  EXPECT_EQ(ZR_TAny(ZR_TUserInfo("vara", "host")).PrintString(), ZR_TString("host\\vara"));
  EXPECT_EQ(ZR_TAny(ZRM_ETestSibling("srv")).PrintString(), ZR_TString("ZRM_ETestSibling: srv"));
}

TEST(ZR_TString, Operations) {
  EXPECT_EQ(ZR_TString::Format("%s:%d", "a", 5), ZR_TString("a:5"));
  // 1000 characters overflow Format's 256-byte stack buffer and force the second vsnprintf.
  EXPECT_EQ(ZR_TString::Format("%s", std::string(1000, 'x').c_str()).Length(), 1000);
  ZR_TString s("c:/bin_x64/zr_prog_tidewright_v181/bin");
  // Positions count bytes from zero. The needle starts at 11, and the slash search from 3 finds
  // the slash at 10.
  EXPECT_EQ(s.Find(ZR_TString("zr_prog_tidewright_")), 11);
  EXPECT_EQ(s.Find('/', 3), 10);
  EXPECT_EQ(s.Find(ZR_TString("absent")), -1);
  // 11 + 19 skips the 19-byte needle, leaving exactly four bytes before the next slash.
  EXPECT_EQ(s.Substring(11 + 19, 4), ZR_TString("v181"));
  EXPECT_EQ(s.Substring(100), ZR_TString(""));
  ZR_TString r("$1 and $1");
  EXPECT_EQ(r.Replace(ZR_TString("$1"), ZR_TString("x"), 0, 0), 2);
  EXPECT_EQ(r, ZR_TString("x and x"));
  ZR_TString first("aaa");
  // With count 1 only the first byte is replaced, giving four a's.
  EXPECT_EQ(first.Replace(ZR_TString("a"), ZR_TString("aa"), 0, 1), 1);
  EXPECT_EQ(first, ZR_TString("aaaa"));
  first.Truncate(2);
  EXPECT_EQ(first, ZR_TString("aa"));
  // ü and ß take two bytes in UTF-8 and € takes three, so the round trip exercises both multi-byte
  // forms.
  ZR_TString wide(L"Grüße €");
  EXPECT_EQ(wide.wc_str(), std::wstring(L"Grüße €"));
  EXPECT_EQ(ZR_TString(static_cast<const char*>(nullptr)), ZR_TString::sEmpty);
}

TEST(ZR_TTree, PathsAddFindReplaceRemove) {
  ZR_TTree tree = SampleTree();
  ASSERT_NE(tree.FindPath("/Servers/VARA/Hosts/h1/Enabled/"), nullptr);
  // Paths ignore leading, trailing and doubled slashes.
  EXPECT_EQ(*tree.FindPath("Servers//VARA/Port"), ZR_TAny(uint16_t{8088}));
  EXPECT_EQ(tree.FindPath("Servers/VARA/Missing"), nullptr);
  EXPECT_EQ(tree.FindPath("Servers/VARA/Port/deeper"), nullptr);
  // An empty path finds no value but names the root branch itself.
  EXPECT_EQ(tree.FindPath(""), nullptr);
  ASSERT_NE(tree.FindBranch("Servers/VARA/Hosts"), nullptr);
  EXPECT_EQ(tree.FindBranch("Servers/VARA/Hosts")->Entries(), 1u);
  EXPECT_EQ(tree.FindBranch(""), &tree);
  // A path that runs through a leaf finds nothing and cannot be added.
  EXPECT_FALSE(tree.AddPath("Servers/VARA/Port/x", ZR_TAny(1)));  // a leaf is in the way
  EXPECT_TRUE(tree.Replace("Servers/VARA/Port", ZR_TAny(uint16_t{1})));
  EXPECT_FALSE(tree.Replace("Servers/VARA/None", ZR_TAny(1)));
  // Removing a branch succeeds once. The parent branch stays and is now empty.
  EXPECT_TRUE(tree.Remove("Servers/VARA/Hosts/h1"));
  EXPECT_FALSE(tree.Remove("Servers/VARA/Hosts/h1"));
  EXPECT_TRUE(tree.FindBranch("Servers/VARA/Hosts")->IsEmpty());
}

TEST(ZR_TArray, LowerBoundIndexing) {
  // Indices are relative to the lower bound. With bound 0, indices 0 and 1 exist. Without an
  // explicit bound it is 1, so index 0 is absent.
  ZR_TArray a({ZR_TAny("zero"), ZR_TAny("one")}, 0);
  EXPECT_EQ(*a.Find(0), ZR_TAny("zero"));
  EXPECT_EQ(a.Find(2), nullptr);
  EXPECT_EQ(a.Find(-1), nullptr);
  ZR_TArray b({ZR_TAny("first")});
  EXPECT_EQ(b.LowerBound(), 1);
  EXPECT_EQ(*b.Find(1), ZR_TAny("first"));
  EXPECT_EQ(b.Find(0), nullptr);
}

TEST(ZR_TList, HeadRemoveContains) {
  ZR_TList l{ZR_TAny(1), ZR_TAny(2), ZR_TAny(1)};
  EXPECT_TRUE(l.Contains(ZR_TAny(2)));
  // Contains compares the type as well as the value, so a uint32 2 is not found among the int
  // entries.
  EXPECT_FALSE(l.Contains(ZR_TAny(uint32_t{2})));
  EXPECT_TRUE(l.Remove(ZR_TAny(1)));
  EXPECT_EQ(l.Head(), ZR_TAny(2));
  l.RemAtHead();
  l.RemAtHead();
  l.RemAtHead();
  EXPECT_TRUE(l.IsEmpty());
}

TEST(ZR_TURL, LocalNamesRoundTrip) {
  EXPECT_EQ(ZR_TURL(ZR_TString("file:///opt/vara/bin")).LocalName(), ZR_TString("/opt/vara/bin"));
  // LocalName drops the host part and keeps the path from its first slash.
  EXPECT_EQ(ZR_TURL(ZR_TString("file://host/srv/x")).LocalName(), ZR_TString("/srv/x"));
  ZR_TString odd("/tmp/a dir/100%/ü");
  // The space, the percent sign and the bytes of ü are escaped, so the URL has no space and
  // decodes back to the same path.
  ZR_TURL url = ZR_TURL::LocalToURL(odd);
  EXPECT_EQ(url.Text().Find(' '), -1);
  EXPECT_EQ(url.LocalName(), odd);
  // A URL with another scheme comes back unchanged.
  EXPECT_EQ(ZR_TURL(ZR_TString("http://x/y")).LocalName(), ZR_TString("http://x/y"));
}

TEST(ZR_TTime, FormatAndArithmetic) {
  // Setting TZ to UTC makes Format's local time fixed, so the expected strings hold on any
  // machine.
  setenv("TZ", "UTC", 1);
  ZR_TTime t = ZR_TTime::FromMicros(1565021924000000);  // 5 Aug 2019 16:18:44 UTC
  EXPECT_EQ(t.Format("%d %b %H:%M:%S"), ZR_TString("05 Aug 16:18:44"));
  EXPECT_EQ(t.Format("%d%b_%H%M%S"), ZR_TString("05Aug_161844"));
  ZR_TTime later = t + ZR_TInterval(299, 600000);
  ZR_TInterval d = later - t;
  EXPECT_EQ(d.Seconds(), 299);
  EXPECT_EQ(d.Micros(), 600000);
  // The reverse difference has a negative whole-second part and a negative sub-second part.
  ZR_TInterval back = t - later;
  EXPECT_EQ(back.Seconds(), -299);
  EXPECT_LT(back.Micros(), 0);
}

TEST(ZR_EException, ThrowRecordsSiteAndKeepsMostDerivedClass) {
  ZRM_RegisterErrorClasses();
  int line = 0;
  try {
    // The line number is taken from the line just before the throw, plus one, so it matches the
    // line ZR_THROW records.
    line = __LINE__ + 1;
    ZR_THROW(ZRM_ETestDerived("no program", ZR_TAny("Srv")));
  } catch (const ZRM_ETestBase& e) {
    EXPECT_STREQ(e.ClassName(), "ZRM_ETestDerived");
    EXPECT_EQ(e.ZR_Message(), ZR_TString("no program"));
    EXPECT_EQ(e.ZR_Data(), ZR_TAny("Srv"));
    // The recorded file name is compared without its directory.
    EXPECT_EQ(e.ZR_ExceptionFile(), ZR_TString("zr_types_test.cc"));
    EXPECT_EQ(e.ZR_ExceptionLine(), line);
    EXPECT_FALSE(e.ZR_StackTrace().Empty());
    return;
  }
  FAIL() << "not caught as its base class";
}

TEST(ZR_TClass, RegistryKnowsEveryAddedClassByNameWithItsParent) {
  ASSERT_TRUE(ZRM_RegisterErrorClasses());
  struct Case {
    const char* name;
    const char* parent;
  } cases[] = {
      {"ZRM_EException", "ZR_EException"},   {"ZRM_ETestSibling", "ZRM_ETestBase"},
      {"ZRM_ETestDerived", "ZRM_ETestBase"}, {"ZRM_ENoSuchServerMethod", "ZRM_EException"},
      {"ZRM_ETestBase", "ZRM_EException"},   {"ZR_ECouldNotWriteToSocket", "ZR_ESocketException"},
  };
  // For each class, the registry must give the parent and create an object whose ClassName and IsA
  // answers match, up to ZR_EException.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZR_TClass* cls = ZR_TClass::Find(c.name);
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->Parent(), nullptr);
    EXPECT_EQ(cls->Parent()->Name(), c.parent);
    std::unique_ptr<ZR_EException> made(cls->Create());
    EXPECT_STREQ(made->ClassName(), c.name);
    EXPECT_TRUE(made->IsA(c.parent));
    EXPECT_TRUE(made->IsA("ZR_EException"));
  }
  EXPECT_EQ(ZR_TClass::Find("ZRM_ENoSuchClass"), nullptr);
}

}  // namespace
