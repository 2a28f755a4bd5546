#include "platform/process.h"

#include <signal.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/error_codes.h"
#include "platform/spawn_linux.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

std::string PathOf(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.size() >= 5 && strncasecmp(entry.c_str(), "PATH=", 5) == 0) return entry.substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The code for posix_spawn's error, which is exec's (or that of the chdir before it). A
// file that is not a program counts as not found, like a missing one. ENOTDIR and EPERM
// reach the caller as the system numbers them, unlike elsewhere in this layer.
long SpawnError(int error) {
  switch (error) {
    case ENOEXEC:
      return kErrorFileNotFound;
    case ENOTDIR:
    case EPERM:
      return error;
    default:
      return ErrorFromErrno(error);
  }
}

int NiceOf(PriorityClass cls) {
  return cls == PriorityClass::Idle ? 19 : cls == PriorityClass::High ? -10 : 0;
}

}  // namespace

std::vector<char*> ExecArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void InitSpawnAttributes(posix_spawnattr_t& attributes, short moreFlags) {
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF | moreFlags));
}

std::string FindProgram(const std::string& program, const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = PathOf(environment);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = end > start ? path.substr(start, end - start) : ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

long SetPriorityClass(unsigned pid, PriorityClass cls) {
  int nice = NiceOf(cls);
  // A nice value belongs to one thread: a process's class is every thread's.
  std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return kErrorInvalidParameter;  // no such process
  long result = kSuccess;
  while (dirent* task = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(task->d_name, &end, 10);
    if (*end != '\0' || tid <= 0) continue;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) continue;
    if (errno == ESRCH) continue;  // a thread that ended meanwhile
    // Anything but a refusal (a bad id) is the caller's bad parameter.
    long error = ErrorFromErrno(errno);
    result = error == kErrorAccessDenied ? error : kErrorInvalidParameter;
    break;
  }
  closedir(dir);
  return result;
}

long SetStartedPriorityClass(unsigned pid, PriorityClass cls) {
  // A new process has the nice value of the thread that started it (this one), and has
  // had no time to change it: when that is the class's already, walking its threads in
  // /proc (while it is still being loaded, on the processor it may need) changes nothing.
  errno = 0;
  int own = getpriority(PRIO_PROCESS, 0);  // this thread's
  if (errno == 0 && own == NiceOf(cls)) return kSuccess;
  return SetPriorityClass(pid, cls);
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };

  // The program: quotes group, backslashes are literal.
  while (i < n && blank(line[i])) ++i;
  if (i == n) return args;
  std::string program;
  bool quoted = false;
  for (; i < n && (quoted || !blank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  args.push_back(program);

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == '\\') ++backslashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {  // "" inside quotes: a literal quote
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

long SpawnProcess(const SpawnRequest& request, int& pid, std::string* reason) {
  auto failed = [reason](int error) {
    if (reason != nullptr) *reason = std::strerror(error);
    return SpawnError(error);
  };
  if (request.argv.empty() || request.argv[0].empty()) return failed(ENOENT);
  std::string program = FindProgram(request.argv[0], request.environment);
  if (program.empty()) return failed(ENOENT);

  std::vector<std::string> argv = request.argv;
  std::vector<std::string> envp = request.environment;
  auto argvPtr = ExecArray(argv);
  auto envPtr = ExecArray(envp);

  posix_spawnattr_t attr;
  InitSpawnAttributes(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a process group of its own
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing but 0, 1 and 2
  if (!request.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
  }
  pid_t child = -1;
  int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argvPtr.data(), envPtr.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(rc);
  pid = child;
  return kSuccess;
}

long KillProcess(int pid) {
  if (pid <= 0) return kErrorFileNotFound;
  if (kill(pid, SIGKILL) == 0) return kSuccess;
  // Anything but a refusal means there is no such process.
  long error = ErrorFromErrno(errno);
  return error == kErrorAccessDenied ? error : kErrorFileNotFound;
}

uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  std::string stat, reason;
  if (ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat, reason) != kSuccess) return 0;
  // The fields after the command name, which is in parentheses and may hold any byte:
  // the start time is the 20th of them (the 22nd of the line).
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return fields ? std::strtoull(field.c_str(), nullptr, 10) : 0;
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
