// Runs the vara-reg program against a state root of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;  ///< exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VaraRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VARA_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VARA_BIN_DIR is not set";
    program_ = std::string(bin) + "/vara-reg";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vara_reg_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs vara-reg with `args`, VARA_ROOT set to this test's state root, and its output
  // going to files (so that neither stream can block on a full pipe).
  Outcome Reg(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("VARA_ROOT=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("VARA_ROOT=" + dir_ + "/root");
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());

    std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid;
    Outcome run;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, Pointers(argv).data(),
                         Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << program_;
    if (rc != 0) return run;
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    return run;
  }

  // Runs a command that must succeed quietly.
  void Ok(const std::vector<std::string>& args) {
    Outcome run = Reg(args);
    EXPECT_EQ(run.status, 0) << Describe(args) << run.err;
    EXPECT_EQ(run.err, "") << Describe(args);
  }

  static std::string Describe(const std::vector<std::string>& args) {
    std::ostringstream s;
    s << "vara-reg";
    for (const std::string& a : args) s << " '" << a << "'";
    s << "\n";
    return s.str();
  }

 private:
  // A NULL-terminated char* array over `strings`, as exec takes it. The result is only
  // valid while `strings` is.
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  std::string program_;
  std::string dir_;
};

TEST_F(VaraRegTest, GetPrintsTheDataAsSetTookIt) {
  const struct {
    std::vector<std::string> set;  // TYPE DATA...
    std::string printed;
  } cases[] = {
      {{"REG_SZ", "hello world"}, "hello world\n"},
      {{"REG_SZ", ""}, "\n"},
      {{"REG_EXPAND_SZ", "%VARA_ROOT%\\bin"}, "%VARA_ROOT%\\bin\n"},
      {{"REG_DWORD", "0"}, "0\n"},
      {{"REG_DWORD", "4294967295"}, "4294967295\n"},
      {{"reg_dword", "0042"}, "42\n"},
      {{"REG_BINARY", "00FF1a"}, "00ff1a\n"},
      {{"REG_BINARY", "0001", "02"}, "000102\n"},
      {{"REG_BINARY"}, "\n"},
      {{"REG_MULTI_SZ", "first", "second string", ""}, "first\nsecond string\n\n"},
      {{"REG_MULTI_SZ"}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> set{"set", "Software\\Test", "V" + std::to_string(i)};
    set.insert(set.end(), cases[i].set.begin(), cases[i].set.end());
    Ok(set);
    Outcome get = Reg({"get", "SOFTWARE\\test", "v" + std::to_string(i)});
    EXPECT_EQ(get.status, 0) << Describe(set) << get.err;
    EXPECT_EQ(get.out, cases[i].printed) << Describe(set);
  }
}

TEST_F(VaraRegTest, ListShowsSubkeysThenValues) {
  Ok({"set", "App\\Child1", "X", "REG_SZ", "x"});
  Ok({"set", "App\\child0", "X", "REG_SZ", "x"});
  Ok({"set", "App", "Port", "REG_DWORD", "7000"});
  Ok({"set", "App", "Hosts", "REG_MULTI_SZ", "a", "b c"});
  Ok({"set", "App", "Blob", "REG_BINARY", "0a0b"});
  Ok({"set", "App", "Path", "REG_EXPAND_SZ", "tab\there"});
  Ok({"set", "App", "", "REG_SZ", "unnamed"});
  Outcome list = Reg({"list", "app"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "child0\\\n"
            "Child1\\\n"
            "\tREG_SZ\tunnamed\n"
            "Blob\tREG_BINARY\t0a0b\n"
            "Hosts\tREG_MULTI_SZ\ta\tb c\n"
            "Path\tREG_EXPAND_SZ\ttab\\x09here\n"
            "Port\tREG_DWORD\t7000\n");

  Outcome root = Reg({"list", ""});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(root.out, "App\\\n");
}

TEST_F(VaraRegTest, DeleteRemovesValuesAndWholeKeys) {
  Ok({"set", "A\\B", "V", "REG_SZ", "x"});
  Ok({"set", "A", "W", "REG_DWORD", "1"});
  Ok({"delete", "a\\b", "v"});
  EXPECT_EQ(Reg({"get", "A\\B", "V"}).status, 1);
  EXPECT_EQ(Reg({"list", "A\\B"}).out, "");

  Ok({"delete", "A"});
  EXPECT_EQ(Reg({"list", "A"}).status, 1);
  EXPECT_EQ(Reg({"list", "A\\B"}).status, 1);
  EXPECT_EQ(Reg({"list", ""}).out, "");
}

TEST_F(VaraRegTest, ErrorsExitWithTheirStatusAndChangeNothing) {
  Ok({"set", "Present", "V", "REG_SZ", "kept"});
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"list"}, 2},
      {{"list", "A", "B"}, 2},
      {{"get", "Present"}, 2},
      {{"delete"}, 2},
      {{"delete", "Present", "V", "extra"}, 2},
      {{"set", "New", "V"}, 2},
      {{"set", "New", "V", "REG_QWORD", "1"}, 2},
      {{"set", "New", "V", "REG_SZ"}, 2},
      {{"set", "New", "V", "REG_SZ", "a", "b"}, 2},
      {{"set", "New", "V", "REG_DWORD", "-1"}, 2},
      {{"set", "New", "V", "REG_DWORD", "4294967296"}, 2},
      {{"set", "New", "V", "REG_DWORD", "12x"}, 2},
      {{"set", "New", "V", "REG_DWORD", ""}, 2},
      {{"set", "New", "V", "REG_DWORD", "0x10"}, 2},
      {{"set", "New", "V", "REG_BINARY", "abc"}, 2},
      {{"set", "New", "V", "REG_BINARY", "zz"}, 2},
      {{"get", "Missing", "V"}, 1},
      {{"get", "Present", "Missing"}, 1},
      {{"list", "Missing"}, 1},
      {{"delete", "Missing"}, 1},
      {{"delete", "Present", "Missing"}, 1},
      {{"delete", ""}, 3},  // the root cannot be deleted
  };
  for (const auto& c : cases) {
    Outcome run = Reg(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(c.args) << run.err;
    EXPECT_NE(run.err, "") << Describe(c.args);
    EXPECT_EQ(run.out, "") << Describe(c.args);
  }
  EXPECT_EQ(Reg({"list", "New"}).status, 1) << "a rejected set must not create its key";
  EXPECT_EQ(Reg({"get", "Present", "V"}).out, "kept\n");
}

}  // namespace
