/*
 * Tests of the Job against real `sh` processes: how members end and are reported, group kills and
 * the reaping of orphans, refused starts and adoptions, the record file, and the nice value a
 * started process gets. Each test makes its own Job, whose reaper thread reaps, notifies and
 * writes the record on its own, so the tests poll with Eventually instead of expecting results
 * right away. SplitCommandLine's cases run here too.
 */
#include "platform/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// The environment holds only PATH, so `sh` and the programs its script names are found in /usr/bin
// or /bin whatever the test's own environment is.
platform::SpawnRequest Shell(const std::string& script) {
  platform::SpawnRequest r;
  r.argv = {"sh", "-c", script};
  r.environment = {"PATH=/usr/bin:/bin"};
  return r;
}

// True while `pid` exists and is not a zombie. The process may vanish between the open and
// the read (the read then fails with ESRCH), so this reads with the system call, which
// reports that as an error instead of throwing.
bool Alive(int pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got <= 0) return false;
  std::string_view content(buffer, static_cast<size_t>(got));
  auto paren = content.rfind(')');
  // The state letter follows the last ')' by one space, and the last one is taken because the
  // command name in parentheses may itself hold ')'; for "123 (sh) S 1 ..." the ')' is at 7 and
  // the letter at 9 is 'S'.
  return paren != std::string_view::npos && paren + 2 < content.size() && content[paren + 2] != 'Z';
}

// A zombie still has its /proc entry, so this holds only once the process has been reaped.
bool Gone(int pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

template <class Check>
bool Eventually(Check check) {
  // At most 500 tries 10 ms apart, about five seconds; the last check after the loop makes the
  // result the state at the end.
  for (int i = 0; i < 500 && !check(); ++i) std::this_thread::sleep_for(10ms);
  return check();
}

TEST(Job, ReportsHowEachMemberEnded) {
  platform::Job job;
  std::mutex mutex;
  std::map<int, platform::ProcessEnd> reported;
  job.SetEndHandler([&](int pid, platform::ProcessEnd end) {
    std::lock_guard<std::mutex> lock(mutex);
    reported[pid] = end;
  });
  int exits = 0, killed = 0;
  ASSERT_EQ(job.Start(Shell("exit 3"), exits), 0);
  ASSERT_EQ(job.Start(Shell("sleep 30"), killed), 0);
  EXPECT_TRUE(job.IsRunning(killed));
  EXPECT_EQ(job.Kill(killed), 0);
  platform::ProcessEnd end;
  ASSERT_TRUE(job.WaitForEnd(exits, 5000, end));
  EXPECT_EQ(end.exitCode, 3);
  ASSERT_TRUE(job.WaitForEnd(killed, 5000, end));
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_TRUE(job.HasEnded(killed));
  // The reaper took the member out of the running set, so Kill finds no member and gives 2, the
  // code for a pid that is no member.
  EXPECT_EQ(job.Kill(killed), 2) << "an ended member is never signalled again";
  // The reaper calls the handler after it has let go of the job's lock, so a report may come later
  // than WaitForEnd returns.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return reported.size() == 2;
  }));
  EXPECT_TRUE(Gone(exits) && Gone(killed)) << "members are reaped";
  EXPECT_EQ(job.RunningCount(), 0u);
}

TEST(Job, TerminateAllEndsMembersWithTheirChildrenAndReapsOrphans) {
  platform::Job job;
  std::string dir = ::testing::TempDir();
  // The pid in the name keeps concurrent runs of this test apart.
  std::string pidFile = dir + "/job_child_" + std::to_string(getpid());
  int member = 0;
  // The member starts a child in its own process group and waits.
  ASSERT_EQ(job.Start(Shell("sleep 30 & echo $! > " + pidFile + "; wait"), member), 0);
  int child = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> child) && child > 0;
  }));
  // TerminateAll sends SIGKILL to the group numbered by the member's pid as well as to the member,
  // and that group kill is what reaches `sleep`.
  job.TerminateAll();
  EXPECT_TRUE(Eventually([&] { return !Alive(member); }));
  EXPECT_TRUE(Eventually([&] { return !Alive(child); })) << "the member's child survived";
  // Once the shell has died, `sleep` is reparented to this process, which the Job made a
  // subreaper, and the reaper's waitid over all children collects it though it is no member.
  EXPECT_TRUE(Eventually([&] { return Gone(child); })) << "the orphaned child was not reaped";
  std::remove(pidFile.c_str());
}

TEST(Job, StartFailures) {
  platform::Job job;
  int pid = 0;
  platform::SpawnRequest missing;
  missing.argv = {"/nonexistent/program"};
  // A missing program, a name not found on PATH and an empty argv are each refused with 2, and no
  // member is added.
  EXPECT_EQ(job.Start(missing, pid), 2);
  platform::SpawnRequest notOnPath;
  notOnPath.argv = {"vara-no-such-program"};
  notOnPath.environment = {"PATH=/usr/bin:/bin"};
  EXPECT_EQ(job.Start(notOnPath, pid), 2);
  EXPECT_EQ(job.Start(platform::SpawnRequest{}, pid), 2);
}

// A process that the job did not start (a previous daemon did) is adopted only while its
// id still names the process that started at the recorded time.
TEST(Job, AdoptsAProcessOnlyWhileItIsTheOneRecorded) {
  platform::Job job;
  int pid = 0;
  // Started without the job, so the job learns of it only through Adopt.
  ASSERT_EQ(platform::SpawnProcess(Shell("sleep 30"), pid), 0);  // not through the job
  uint64_t started = platform::ProcessStartTime(pid);
  ASSERT_NE(started, 0u);
  // Adopt opens a pidfd first and then compares start times, so started + 1 is refused, the pidfd
  // is closed and the process is neither added nor signalled.
  EXPECT_EQ(job.Adopt(pid, started + 1), 2) << "another start time: another process";
  EXPECT_FALSE(job.IsRunning(pid));
  EXPECT_TRUE(Alive(pid)) << "a process that is not the recorded one is left alone";

  EXPECT_EQ(job.Adopt(pid, started), 0);
  EXPECT_TRUE(job.IsRunning(pid));
  EXPECT_EQ(job.Kill(pid), 0);
  EXPECT_TRUE(Eventually([&] { return job.HasEnded(pid) && !job.IsRunning(pid); }));
  EXPECT_EQ(job.Adopt(pid, started), 2) << "an ended process";
}

TEST(Job, KeepsARecordOfItsRunningMembers) {
  using platform::RecordedProcess;
  platform::Job job;
  std::string record = ::testing::TempDir() + "/job_record_" + std::to_string(getpid());
  int first = 0, second = 0;
  ASSERT_EQ(job.Start(Shell("sleep 30"), first), 0);
  // KeepRecord marks the record pending, so the reaper's next write lists every member, including
  // the one started before.
  job.KeepRecord(record);  // the members from before are in it too
  ASSERT_EQ(job.Start(Shell("sleep 30"), second), 0);
  std::vector<RecordedProcess> both{{first, platform::ProcessStartTime(first)},
                                    {second, platform::ProcessStartTime(second)}};
  // TakeRecord walks the members in the map's pid order and ReadJobRecord keeps the file's order,
  // so the expected list is sorted by pid.
  std::sort(both.begin(), both.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_TRUE(Eventually([&] { return platform::ReadJobRecord(record) == both; }));

  ASSERT_EQ(job.Kill(first), 0);
  std::vector<RecordedProcess> left{{second, platform::ProcessStartTime(second)}};
  EXPECT_TRUE(Eventually([&] { return platform::ReadJobRecord(record) == left; }));
  job.TerminateAll();
  // TerminateAll empties the running set once the reaper has seen the ends, and the reaper then
  // writes an empty record.
  EXPECT_TRUE(Eventually([&] { return platform::ReadJobRecord(record).empty(); }));
  EXPECT_TRUE(Eventually([&] { return !std::ifstream(record + ".new").good(); }))
      << "the record replaced is not left beside the new one";

  // Only "12 34" passes: "junk" has no number, "56" has no start time, "-1 2" has a pid not above
  // 0, and "78 90 more" has a third field.
  std::ofstream(record) << "12 34\njunk\n56\n-1 2\n78 90 more\n";
  EXPECT_EQ(platform::ReadJobRecord(record), (std::vector<RecordedProcess>{{12, 34}}))
      << "lines that are no record are skipped";
  EXPECT_TRUE(platform::ReadJobRecord(record + ".missing").empty());
  std::remove(record.c_str());
}

// A started process gets the class whether or not the thread that started it (whose nice
// value it takes) already runs at that class's.
TEST(Job, AStartedProcessGetsThePriorityClassWhateverItsStarterRunsAt) {
  using platform::PriorityClass;
  struct Case {
    int starterNice;
    PriorityClass cls;
    int expected;
  };
  // Each case gives the starter's nice value, the class and the nice value expected. A negative
  // value needs privilege, so those cases are skipped where setpriority or the class change fails.
  const Case cases[] = {{0, PriorityClass::Idle, 19},
                        {19, PriorityClass::Idle, 19},
                        {0, PriorityClass::High, -10},
                        {-10, PriorityClass::High, -10},
                        {-10, PriorityClass::Normal, 0}};
  platform::Job job;
  for (const Case& c : cases) {
    std::string context = "starter at " + std::to_string(c.starterNice) + ", class nice " +
                          std::to_string(c.expected);
    // A thread of its own for each case: a nice value once raised cannot always be lowered.
    int pid = 0, nice = 99;
    bool permitted = true;
    // On Linux, setpriority with PRIO_PROCESS and 0 changes only the calling thread, so each case
    // sets its own thread and leaves the test's thread as it was.
    std::thread starter([&] {
      if (setpriority(PRIO_PROCESS, 0, c.starterNice) != 0) {
        permitted = false;
        return;
      }
      // A failed ASSERT leaves only the lambda, so pid stays 0 and the kill below is skipped.
      ASSERT_EQ(job.Start(Shell("sleep 30"), pid), 0);
      if (platform::SetStartedPriorityClass(static_cast<unsigned>(pid), c.cls) != 0) {
        permitted = false;
        return;
      }
      errno = 0;
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    });
    starter.join();
    // The process is killed whether the case passed or was skipped, so no `sleep` runs on after
    // the job.
    if (pid > 0) kill(pid, SIGKILL);
    if (!permitted) {
      std::printf("skipped (no privilege to raise a priority): %s\n", context.c_str());
      continue;
    }
    EXPECT_EQ(nice, c.expected) << context;
  }
}

// In the case `a\\\"b`, three backslashes before a quote give one backslash and a literal quote.
// In `a\\"b c"`, two backslashes before a quote give one backslash, and the quote opens a quoted
// span. Backslashes not followed by a quote stay as they are.
TEST(SplitCommandLine, TheOriginalPlatformsRules) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"("C:\Program Files\x.exe" a b)", {R"(C:\Program Files\x.exe)", "a", "b"}},
      {R"(prog "a b" c)", {"prog", "a b", "c"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {R"(prog a\b\c)", {"prog", R"(a\b\c)"}},
      {R"(prog "say ""hi""")", {"prog", R"(say "hi")"}},
      {"prog   spaced\targs  ", {"prog", "spaced", "args"}},
      {R"(prog "")", {"prog", ""}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(platform::SplitCommandLine(line), expected) << line;
  }
}

}  // namespace
