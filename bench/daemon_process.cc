#include "bench/daemon_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/job.h"
#include "platform/process.h"
#include "platform/store.h"

namespace bench {
namespace {

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\VARA\\Parameters";
constexpr auto kStopGrace = std::chrono::seconds(30);

// Creates `directory`/root with the parameters of the configuration server; answers its path.
std::string PrepareStateRoot(const DaemonSetup& setup) {
  std::string root = setup.directory + "/root";
  std::filesystem::create_directories(root);
  platform::Store store(root);
  long err = store.OpenError();
  if (err == platform::kSuccess) err = store.CreateKey(kParameters);
  if (err == platform::kSuccess) {
    err = store.WriteValue(kParameters, "CFSDatabase", platform::RegValue::Sz(setup.database));
  }
  if (err == platform::kSuccess) {
    err =
        store.WriteValue(kParameters, "CFSExecutable", platform::RegValue::Sz(setup.apps + "/cfs"));
  }
  if (err != platform::kSuccess) {
    throw std::runtime_error("cannot write the daemon's parameters into " + root + ": error " +
                             std::to_string(err) + " " + store.Problem());
  }
  return root;
}

bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool free = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return free;
}

// A port nobody uses, below the ephemeral range (where this program's own client
// connections could hold it); the daemon listens on every address.
int FreePort() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 31999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = ports(random);
    if (Bindable(port)) return port;
  }
  throw std::runtime_error("no free port found for the daemon");
}

std::vector<std::string> DaemonEnvironment(std::vector<std::string> settings,
                                           const std::string& notify_socket) {
  if (!notify_socket.empty()) settings.push_back("NOTIFY_SOCKET=" + notify_socket);
  return EnvironmentWith(settings);
}

}  // namespace

DaemonProcess::DaemonProcess(const DaemonSetup& setup)
    : directory_(setup.directory),
      root_(PrepareStateRoot(setup)),
      port_(setup.port != 0 ? setup.port : FreePort()),
      process_({setup.apps + "/vara", "--SERVICE--"},
               DaemonEnvironment(Settings(), setup.notify_socket), directory_ + "/vara.out") {}

DaemonProcess::~DaemonProcess() { Stop(); }

std::vector<std::string> DaemonProcess::Settings() const {
  return {"VARA_ROOT=" + root_, "VARA_PORT=" + std::to_string(port_), "TMPDIR=" + directory_};
}

std::string DaemonProcess::Logs() const {
  return "its output: " + process_.Output() + ", its log: " + root_ + "/log";
}

std::string DaemonProcess::Stop() {
  std::string end = process_.Stop(kStopGrace);
  // The daemon keeps the processes it started in this record; one that it could not end
  // (it was killed) is still named there with its start time, which tells it from a
  // process that got the same id later.
  std::string record = root_ + "/started_processes." + std::to_string(port_);
  for (const platform::RecordedProcess& p : platform::ReadJobRecord(record)) {
    if (platform::ProcessStartTime(p.pid) == p.startTime) platform::KillProcess(p.pid);
  }
  return end;
}

}  // namespace bench
