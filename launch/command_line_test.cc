/*
 * Tests command-line expansion, executable-path resolution and path normalization against a
 * Fixture that supplies a fake context: a program directory, text replacement for the root
 * markers, a set of files that "exist" and a log collector. Each test builds a CFSProgramInfo with
 * Program() and parameter arrays with Strings(). It then calls ExpandCommandLine or
 * GetExecutablePath with a fresh Fixture's context and compares the exact string that comes back.
 * The options callback counts its calls, so a test can check that options are read only when the
 * command line asks for them.
 */
#include "launch/command_line.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A context with a fixed program directory, roots and options, and a set of files that
// "exist"; log lines are collected.
struct Fixture {
  std::set<std::string> files;
  std::vector<std::string> logged;
  CommandLineOptions options;
  // Counts calls to the options callback; Expansion expects it to stay 0 because none of its
  // command lines contains @CMDLINEOPTIONS@.
  int optionReads = 0;

  // The callbacks capture this fixture, so the Fixture must outlive every use of the returned
  // context. The default directory ends in bin_x64, which the architecture cases rely on when they
  // expect the sibling bin_ix86 folder.
  CommandLineContext Context(const char* programDirectory = "/opt/tw/bin_x64") {
    CommandLineContext c;
    c.programDirectory = ZR_TString(programDirectory);
    // Returns a copy of options as they are at call time, so options filled in after Context() is
    // built are still seen.
    c.options = [this] {
      ++optionReads;
      return options;
    };
    // Replaces both root markers in the text; for example "@DATAROOT/cfg" becomes "/data/cfg",
    // which is what the roots case expects.
    c.expandRoots = [](const ZR_TString& text) {
      ZR_TString out = text;
      out.Replace(ZR_TString("@DATAROOT"), ZR_TString("/data"), 0, 0);
      out.Replace(ZR_TString("@PROGROOT"), ZR_TString("/prog"), 0, 0);
      return out;
    };
    // A file exists only when its exact string was inserted into files; no normalization happens
    // here.
    c.fileExists = [this](const ZR_TString& f) { return files.count(f.str()) != 0; };
    c.log = [this](const ZR_TString& line) { logged.push_back(line.str()); };
    return c;
  }
};

// Stores the executable name as text in the ZR_TAny, so these tests exercise the string branch and
// not the URL one.
CFSProgramInfo Program(const char* commandLine, const char* exe, uint32_t arch,
                       ZR_TArray params = ZR_TArray()) {
  CFSProgramInfo p;
  p.CommandLine = ZR_TString(commandLine);
  p.Executable = ZR_TAny(ZR_TString(exe));
  p.Architecture = arch;
  p.Parameters = params;
  return p;
}

// lowerBound sets the array's first index; the default 1 makes the first item $1, and 0 lets a
// case show that element 0 is skipped.
ZR_TArray Strings(std::initializer_list<const char*> items, int lowerBound = 1) {
  ZR_TArray a(lowerBound);
  for (const char* item : items) a.Add(ZR_TAny(item));
  return a;
}

// Every expected string is compared exactly, including the spaces that unused positional slots
// leave behind, so whitespace in these literals matters.
TEST(CommandLine, Expansion) {
  struct Case {
    const char* label;
    CFSProgramInfo program;
    ZR_TArray serverParams;
    const char* expected;
  } cases[] = {
      {"no command line, no parameters: the executable and nine spaces",
       Program("", "srv", Win64), ZR_TArray(), "\"/opt/tw/bin_x64/srv\"         "},
      {"$0, an option and $1; a 64-bit bare file name beside the daemon",
       Program("$0 -v $1", "srv", Win64, Strings({"first", "second"})), ZR_TArray(),
       "\"/opt/tw/bin_x64/srv\" -v first"},
      {"the server's parameters win over the program's",
       Program("$1", "srv", Win64, Strings({"program"})), Strings({"server"}), "server"},
      {"inner space quoted, leading space not", Program("$1|$2", "x", Win64),
       Strings({"a b", " lead"}), "\"a b\"| lead"},
      {"roots replaced in string parameters", Program("$1", "x", Win64),
       Strings({"@DATAROOT/cfg"}), "/data/cfg"},
      {"a URL parameter gives its local name in quotes", Program("$1", "x", Win64),
       ZR_TArray({ZR_TAny(ZR_TURL(ZR_TString("file:///etc/x")))}), "\"/etc/x\""},
      {"a number parameter gives nothing", Program("[$1]", "x", Win64),
       ZR_TArray({ZR_TAny(uint32_t{5})}), "[]"},
      {"$@ is parameters 2 to 9, one space each, then 10 on",
       Program("$@|", "x", Win64), Strings({"a", "b", "c"}), "b c       |"},
      {"the element below index 1 of a zero-based array is never used",
       Program("$1 $@", "x", Win64), Strings({"zero", "one", "two"}, 0), "one two        "},
      {"escaped dollar before a digit survives", Program("cost $\\1", "x", Win64),
       Strings({"p"}), "cost $1"},
      {"server name", Program("@QDSRVER@ $1", "x", Win64), Strings({"p"}), "Echo p"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // The server names a program, and its Parameters take precedence over the program's whenever a
    // case supplies any.
    CFSServerInfo server;
    server.Program = ZR_TString("P");
    server.Parameters = c.serverParams;
    // path and wd are outputs that expansion fills from the program; these cases do not check
    // them.
    ZR_TList path;
    ZR_TString wd;
    EXPECT_EQ(ExpandCommandLine(ZR_TString("Echo"), path, wd, server, c.program, f.Context()).str(),
              c.expected);
    EXPECT_EQ(f.optionReads, 0) << "options are read only for @CMDLINEOPTIONS@";
  }
}

// Parses options the way the readers do, then expands them. "this" overrides "Default" for -Xmx,
// and a value with a space is quoted directly after its key. A null value gives the bare key, and
// each option is followed by one space. The expected keys come out in map order: -Dname, -Xmx,
// -server.
TEST(CommandLine, OptionsDefaultAndThis) {
  Fixture f;
  ZR_TTree tree;
  tree.AddPath("Default/-Xmx", ZR_TAny("256m"));
  tree.AddPath("Default/-Dname", ZR_TAny("a b"));
  tree.AddPath("Default/-list", ZR_TAny(ZR_TList{ZR_TAny("x")}));
  tree.AddPath("this/-Xmx", ZR_TAny("512m"));
  // An empty ZR_TAny stands for a null value; the parse turns it into an empty option, which is
  // why -server appears with no value.
  tree.AddPath("this/-server", ZR_TAny());
  std::vector<std::string> warnings;
  // The warning sink is a plain function pointer plus a context, so the lambda must be captureless
  // and reaches the vector through the void pointer.
  ParseCommandLineOptions(tree, f.options,
                          [](void* w, const std::string& line) {
                            static_cast<std::vector<std::string>*>(w)->push_back(line);
                          },
                          &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "WARNING : Ignoring invalid Java option \"-list\" : [\"x\"]");
  CFSServerInfo server;
  server.Program = ZR_TString("P");
  ZR_TList path;
  ZR_TString wd;
  EXPECT_EQ(ExpandCommandLine(ZR_TString("Echo"), path, wd, server,
                              Program("java @CMDLINEOPTIONS@-jar", "x", Win64), f.Context())
                .str(),
            "java -Dname\"a b\" -Xmx512m -server -jar");
}

// For a 32-bit program, bin_x64 is swapped for bin_ix86 in the program directory, keeping a suffix
// such as dbg. WinAny takes the x64 file only when fileExists reports it. A non-empty search path
// or an absolute name leaves the name as given.
TEST(CommandLine, ExecutableByArchitectureAndSearchPath) {
  const ZR_TList noPath;
  const ZR_TList searchPath{ZR_TAny(ZR_TURL(ZR_TString("file:///usr/local/bin")))};
  struct Case {
    const char* label;
    CFSProgramInfo program;
    // Held by reference; both lists are declared above the array and outlive the loop.
    const ZR_TList& path;
    const char* directory;
    const char* existing;
    const char* expected;
  } cases[] = {
      {"64-bit beside the daemon", Program("", "srv", Win64), noPath, "/opt/tw/bin_x64", "",
       "\"/opt/tw/bin_x64/srv\""},
      {"32-bit in the sibling ix86 folder", Program("", "srv", Win32), noPath, "/opt/tw/bin_x64",
       "", "\"/opt/tw/bin_ix86/srv\""},
      {"32-bit from a debug folder", Program("", "srv", Win32), noPath, "/opt/tw/bin_x64dbg", "",
       "\"/opt/tw/bin_ix86dbg/srv\""},
      {"any: the x64 file when it exists", Program("", "srv", WinAny), noPath, "/opt/tw/bin_x64",
       "/opt/tw/bin_x64/srv", "\"/opt/tw/bin_x64/srv\""},
      {"any: else the ix86 one", Program("", "srv", WinAny), noPath, "/opt/tw/bin_x64", "",
       "\"/opt/tw/bin_ix86/srv\""},
      {"a search path leaves a bare name alone", Program("", "srv", Win64), searchPath,
       "/opt/tw/bin_x64", "", "\"srv\""},
      {"an absolute path stays", Program("", "/usr/bin/srv", Win32), noPath, "/opt/tw/bin_x64",
       "", "\"/usr/bin/srv\""},
      {"no executable: empty, no quotes", Program("", "", Win64), noPath, "/opt", "", ""},
      {"unknown architecture: unchanged", Program("", "srv", 7), noPath, "/opt", "", "\"srv\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // An empty existing string registers no file, so a WinAny program falls back to the ix86
    // folder.
    if (*c.existing) f.files.insert(c.existing);
    EXPECT_EQ(GetExecutablePath(c.program, c.path, ZR_TString("Echo"), f.Context(c.directory)).str(),
              c.expected);
  }
}

// Both failure paths log one line naming the server; the test checks their order and exact text.
TEST(CommandLine, LogLinesForMissingAndUnknownExecutables) {
  Fixture f;
  GetExecutablePath(Program("", "", Win64), ZR_TList(), ZR_TString("Echo"), f.Context());
  GetExecutablePath(Program("", "x", 9), ZR_TList(), ZR_TString("Echo"), f.Context());
  ASSERT_EQ(f.logged.size(), 2u);
  EXPECT_EQ(f.logged[0], "No executable for the Echo server!");
  EXPECT_EQ(f.logged[1], "Unknown program architecture for Echo server!");
}

// Shows the side outputs of ExpandCommandLine: wd takes the program's working directory, and the
// program's Path entries are appended after those already in path.
TEST(CommandLine, SearchPathAndWorkingDirectoryFromTheProgram) {
  Fixture f;
  CFSServerInfo server;
  server.Program = ZR_TString("P");
  CFSProgramInfo program = Program("", "srv", Win64);
  program.WorkingDirectory = ZR_TString("/var/run/p");
  program.Path.Add(ZR_TAny(ZR_TURL(ZR_TString("file:///p"))));
  ZR_TList path{ZR_TAny(ZR_TURL(ZR_TString("file:///s")))};
  ZR_TString wd;
  ExpandCommandLine(ZR_TString("Echo"), path, wd, server, program, f.Context());
  EXPECT_EQ(wd, ZR_TString("/var/run/p"));
  ASSERT_EQ(path.Entries(), 2u);
  EXPECT_EQ(path[1], ZR_TAny(ZR_TURL(ZR_TString("file:///p")))) << "the server's own come first";
}

// Drops "." and empty segments and lets a ".." cancel the name before it. A ".." with nothing left
// to cancel is kept, and a relative path that cancels fully becomes empty.
TEST(NormalizePath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vara/../bin/x", "/opt/bin/x"},
      {"/opt/tw/bin_x64dbg/../bin_x64/srv", "/opt/tw/bin_x64/srv"},
      {"a//b/./c/", "a/b/c"},
      {"a/../../b", "a/../../b"},
      {"/..", "/.."},
      {"rel/..", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NormalizePath(ZR_TString(in)).str(), out) << in;
  }
}

}  // namespace
