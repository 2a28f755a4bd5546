#include "platform/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "platform/error_codes.h"

namespace platform {
namespace {

TEST(RunProgram, GivesInputAndACleanEnvironmentAndTellsOutputAndEnd) {
  struct Case {
    std::string script, input;
    int exitCode;
    std::string output;
  } cases[] = {
      {"read line; echo \"got $line\"; echo oops >&2; exit 3", "secret\n", 3, "got secret\noops\n"},
      {"echo \"$PATH|$LC_ALL|$HOME\"", "", 0, "/usr/sbin:/usr/bin:/sbin:/bin|C|\n"},
      {"kill -TERM $$", "", 128 + SIGTERM, ""},
      // Far more input than a socket buffer takes, to a program that reads none of it.
      {"exit 0", std::string(1 << 20, 'x'), 0, ""},
  };
  // A blocked signal of the caller's stays blocked only for the caller.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  for (const Case& c : cases) {
    ProgramRun run;
    ASSERT_EQ(RunProgram({"sh", "-c", c.script}, c.input, run), kSuccess) << c.script;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(run.output, c.output) << c.script;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunProgram, AnswersAMissingProgram) {
  ProgramRun run;
  EXPECT_EQ(RunProgram({"no-such-vara-tool"}, "", run), kErrorFileNotFound);
  EXPECT_EQ(RunProgram({"/no/such/vara-tool"}, "", run), kErrorFileNotFound);
  EXPECT_EQ(RunProgram({}, "", run), kErrorFileNotFound);
}

// The daemon's job reaper takes every child that ends; this one waits for any child as
// eagerly as it can. Neither may take the status of a run.
TEST(RunProgram, KeepsItsStatusFromAReaperOfEveryChild) {
  std::atomic<bool> stop = false;
  std::thread reaper([&] {
    while (!stop) {
      siginfo_t info{};
      waitid(P_ALL, 0, &info, WEXITED);
    }
  });
  for (int i = 0; i < 5; ++i) {
    ProgramRun run;
    ASSERT_EQ(RunProgram({"sh", "-c", "sleep 0.05; exit 7"}, "", run), kSuccess);
    EXPECT_EQ(run.exitCode, 7);
  }
  stop = true;
  reaper.join();
}

}  // namespace
}  // namespace platform
