/*
 * Runs the built programs as child processes for tests. Run and Spawn both go through
 * SpawnWithFiles, which uses posix_spawn with standard input from /dev/null and standard output
 * and error appended to files; Run waits and reads those files back. Daemon chooses a state root,
 * temporary directory and port, prepares the store through vara-reg when asked, spawns `vara
 * --SERVICE--` with a notify socket, and waits for READY=1 or a listening port. Stop sends SIGTERM
 * and then SIGKILL after the grace period. Log waits for the logger to drain the pipe before it
 * reads the log files and the captured output.
 */
#include "tests/support/test_programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/job.h"
#include "platform/process.h"
#include "tests/support/files.h"

// Declared here so that Environment can walk this process's own variables.
extern char** environ;

namespace testing_support {
namespace {

// Copies this process's environment without the entries whose names are overridden, then appends
// the overrides: PATH=/bin with {PATH: /x} ends as PATH=/x at the end. An entry without '=' counts
// its whole text as its name.
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Builds the null-terminated char* array that posix_spawn takes; the pointers stay valid only
// while `strings` lives unchanged, so callers keep both vectors in scope until the spawn returns.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t SpawnWithFiles(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& outPath,
                     const std::string& errPath) {
  // argv[0] is the program path itself.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = Environment(env);
  auto argvPtr = Pointers(argv);
  auto envPtr = Pointers(envp);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both files are opened with O_APPEND, so when they are the same file (Spawn) the two
  // descriptors add to its end instead of overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  pid_t pid = -1;
  // posix_spawn reports failure as its return value, not through errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPtr.data(), envPtr.data());
  posix_spawn_file_actions_destroy(&actions);
  // The file actions are destroyed before the throw, so a failed start releases them too.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

bool Accepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

/// Waits (at most 5 s) until the logger of daemon `pid` has taken everything out of the
/// log pipe, which is the daemon's standard output, and a moment more for the last block
/// to reach the file.
void AwaitLogger(pid_t pid) {
  // A pid of -1, as after Stop or Kill, has no /proc entry to inspect.
  if (pid <= 0) return;
  std::string out = "/proc/" + std::to_string(pid) + "/fd/1";
  // Opening the daemon's descriptor 1 through /proc gives this process a descriptor on the same
  // pipe; O_NONBLOCK keeps the open from waiting, and it fails when nothing reads the pipe.
  int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // Only a pipe has a logger to wait for; when standard output is a plain file there is nothing
  // pending.
  if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    int pending = 0;
    // FIONREAD reports the bytes still in the pipe; 500 rounds of 10 ms make the 5 s limit, and an
    // empty pipe or a failed ioctl ends the loop early.
    for (int i = 0; i < 500 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  close(fd);
}

}  // namespace

// Pairs each vara_*.log path with its modification time and sorts the pairs, so time orders first
// and the path breaks ties. A missing directory gives an empty list, because the error_code form
// of the iterator does not throw.
std::vector<std::string> LogFilesIn(const std::string& directory) {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("vara_") && name.ends_with(".log")) {
      files.emplace_back(entry.last_write_time(error), entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  for (auto& file : files) paths.push_back(std::move(file.second));
  return paths;
}

std::string BinDir() {
  const char* dir = std::getenv("VARA_BIN_DIR");
  // A missing VARA_BIN_DIR throws, which fails every helper that needs a built program.
  if (dir == nullptr) throw std::runtime_error("VARA_BIN_DIR is not set");
  return dir;
}

// The status line reads like "VmRSS:   1234 kB"; stol skips the leading blanks and stops at " kB",
// giving 1234. It gives -1 when no such line is read.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching again from one past each hit counts overlaps: "aa" in "aaa" matches at 0 and 1,
  // giving 2. An empty part matches at every position from 0 to the size, giving text.size()+1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Alive(pid_t pid) {
  // The state follows the command name in parentheses, which may itself hold ") ".
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' closes the command name and the state letter is two characters on: in "42 (a) b)
  // S ..." it finds the ')' before " S", so the state is 'S'.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

namespace {

/// A TCP socket bound to a port of the system's choice on 127.0.0.1; sets `port`.
int BindLoopback(unsigned short& port) {
  // The zeroed address has port 0, so bind lets the kernel choose a free port; getsockname then
  // reads which one it chose.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

unsigned short FreePort() {
  unsigned short port = 0;
  // The socket is closed at once, so another program may take the port before the caller binds it.
  close(BindLoopback(port));
  return port;
}

RefusingPort::RefusingPort() : fd_(BindLoopback(port_)) {}

RefusingPort::~RefusingPort() { close(fd_); }

// Uses $TMPDIR when it is set and not empty, otherwise /tmp. mkdtemp replaces the XXXXXX in
// pattern's own buffer, so afterwards pattern holds the created path.
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vara_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // remove_all with an error_code does not throw, so a failed removal cannot throw out of the
  // destructor; the error is dropped.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Output goes to files in a temporary directory rather than pipes, so no pipe can fill while this
// waits; the files are read after the wait, and the directory goes when `dir` leaves scope.
Outcome Run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  TempDir dir;
  std::string out = dir.Path() + "/out", err = dir.Path() + "/err";
  pid_t pid = SpawnWithFiles(program, args, env, out, err);
  int status = 0;
  // waitpid is repeated only when a signal interrupted it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome outcome;
  // A child ended by a signal, such as a crash, reports -1.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = ReadFile(out);
  outcome.err = ReadFile(err);
  return outcome;
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& logPath) {
  // Both streams go to one file, so a background program's output and errors appear in the order
  // written.
  return SpawnWithFiles(program, args, env, logPath, logPath);
}

namespace {

// Attaches gdb in batch mode, without its init files (-nx), and prints every thread's backtrace to
// standard error; Stop calls it while the process still runs, before the SIGKILL.
void PrintThreadStacks(pid_t pid) {
  std::string gdb = FindOnPath("gdb");
  if (gdb.empty()) {
    std::fprintf(stderr, "process %d did not stop in time (no gdb for its threads' stacks)\n",
                 static_cast<int>(pid));
    return;
  }
  Outcome stacks =
      Run(gdb, {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"});
  std::fprintf(stderr, "process %d did not stop in time; its threads:\n%s%s\n",
               static_cast<int>(pid), stacks.out.c_str(), stacks.err.c_str());
}

}  // namespace

// Splits PATH at ':' and returns the first folder/program that this process may execute; with PATH
// unset only /usr/bin is searched.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

int Stop(pid_t pid, int graceMs) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  // One waitpid with WNOHANG every 10 ms: the default graceMs of 10000 allows about 1000 tries.
  for (int waited = 0; waited < graceMs; waited += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;  // not our child (any more)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stacks are taken before SIGKILL, while the threads still sit where they waited.
  PrintThreadStacks(pid);
  kill(pid, SIGKILL);
  // The blocking wait reaps the killed child; its status then shows death by SIGKILL, which
  // Daemon::Stop checks.
  waitpid(pid, &status, 0);
  return status;
}

namespace {

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters";

/// Gives the daemon of `root` the built `cfs` on a database in `dir`, unless its store
/// names a database already.
void GiveDefaultConfigServer(const std::string& root, const std::string& dir) {
  std::map<std::string, std::string> env{{"VARA_ROOT", root}};
  std::string reg = BinDir() + "/vara-reg";
  if (Run(reg, {"get", kParameters, "CFSDatabase"}, env).status == 0) return;
  std::string db = dir + "/default-db.json";
  // The raw strings splice BinDir() into the Echo program's executable path.
  WriteFile(db, R"({"Servers": {"VARA": {
    "Programs": {"Echo": {"Executable": ")" + BinDir() +
                    R"(/vara-echo", "CommandLine": "$0 --name @QDSRVER@"}},
    "Servers": {"Idle": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}}}})");
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"CFSDatabase", db}, {"CFSExecutable", BinDir() + "/cfs"}}) {
    Outcome o = Run(reg, {"set", kParameters, name, "REG_SZ", value}, env);
    if (o.status != 0) throw std::runtime_error("vara-reg set " + name + ": " + o.err);
  }
}

}  // namespace

// dir_ is declared before root_, so dir_.Path() already names a created directory when root_ and
// the port are first set.
Daemon::Daemon(std::map<std::string, std::string> env, std::string program, DaemonStart start)
    : root_(dir_.Path() + "/root"), port_(FreePort()) {
  // A state root (where the log files go without a LogFile setting) and a temporary
  // directory of its own, unless the test chose them (to prepare the store before the
  // start, for example).
  root_ = env.try_emplace("VARA_ROOT", root_).first->second;
  log_dir_ = root_ + "/log";
  // The daemon's temporary files go to this object's directory unless the caller chose TMPDIR.
  env.try_emplace("TMPDIR", dir_.Path());
  // A VARA_PORT from the caller wins over the free port: {VARA_PORT: "7000"} makes port_ 7000.
  // stoi throws when it is not a number.
  port_ = static_cast<unsigned short>(
      std::stoi(env.try_emplace("VARA_PORT", std::to_string(port_)).first->second));
  // This runs before the spawn, so the values are already in the store when the daemon starts.
  if (start.defaultConfigServer) GiveDefaultConfigServer(root_, dir_.Path());
  // The socket exists before the spawn because NOTIFY_SOCKET, which names its path, goes into the
  // child's environment.
  notify_ = std::make_unique<NotifySocket>(dir_.Path());
  env["NOTIFY_SOCKET"] = notify_->Path();
  if (program.empty()) program = BinDir() + "/vara";
  // daemon.log receives the daemon's standard output and error; Log() appends it after the log
  // files.
  pid_ = Spawn(program, {"--SERVICE--"}, env, dir_.Path() + "/daemon.log");
  bool up = false;
  if (start.awaitReady) {
    up = notify_->AwaitLine("READY=1", std::chrono::seconds(60), pid_);
  } else {
    // 6000 tries 10 ms apart make the same 60 s. A daemon that has ended also ends the wait, and
    // because it is not reaped here, Alive sees it as a zombie; the check below then passes, and
    // the test sees how it behaved.
    for (int i = 0; i < 6000 && !up; ++i) {
      up = Accepts(port_) || !Alive(pid_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!up) {
    // The log is read before Stop, because Stop sets pid_ to -1 and Log then skips AwaitLogger.
    std::string log = Log();
    Stop();
    throw std::runtime_error("the daemon did not start: " + log);
  }
}

Daemon::~Daemon() { Stop(); }

int Daemon::Stop() {
  // Repeated calls do nothing: after Stop or Kill, pid_ is -1, so the destructor's Stop returns at
  // once.
  if (pid_ <= 0) return -1;
  int status = testing_support::Stop(pid_);
  pid_ = -1;
  // A death by SIGKILL means the grace period ran out; a daemon that ended on SIGTERM skips the
  // dump.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    // How far its stop got is at the end of its log.
    constexpr size_t kTail = 8192;
    std::string log = Log();
    // Keeps the last 8192 bytes: a 10000-byte log drops its first 1808.
    if (log.size() > kTail) log.erase(0, log.size() - kTail);
    std::fprintf(stderr, "the end of the killed daemon's log:\n%s\n", log.c_str());
    EndStartedProcesses();  // a daemon that had to be killed could not end what it started
  }
  return status;
}

void Daemon::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // The kill is reaped at once, and pid_ becomes -1, so neither Stop nor the destructor signals
  // that pid again.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Daemon::EndStartedProcesses() const {
  // The record is named after the port, for example root/started_processes.7000.
  std::string record = root_ + "/started_processes." + std::to_string(port_);
  for (const platform::RecordedProcess& p : platform::ReadJobRecord(record)) {
    if (platform::ProcessStartTime(p.pid) != p.startTime) continue;  // another process now
    kill(-p.pid, SIGKILL);  // each started process leads a process group of its own
    // kill(-pid) reaches the process group, and kill(pid) the process itself.
    kill(p.pid, SIGKILL);
  }
}

std::map<std::string, std::string> Daemon::ClientEnv() const {
  // The same two variables that Daemon's constructor resolved, so a client reaches this daemon and
  // its store.
  return {{"VARA_PORT", std::to_string(port_)}, {"VARA_ROOT", root_}};
}

Outcome Daemon::Tool(const std::string& name, const std::vector<std::string>& args) const {
  return Run(BinDir() + "/" + name, args, ClientEnv());
}

std::string Daemon::Log() const {
  // After Stop or Kill pid_ is -1, and AwaitLogger returns at once.
  AwaitLogger(pid_);
  std::string text;
  // LogFilesIn sorts oldest first, so the text follows the order in which the files were last
  // written.
  for (const auto& path : LogFilesIn(log_dir_)) text += ReadFile(path);
  return text + ReadFile(dir_.Path() + "/daemon.log");
}

}  // namespace testing_support
