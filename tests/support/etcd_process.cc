#include "tests/support/etcd_process.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "configdb/etcd_client.h"
#include "tests/support/waits.h"

namespace testing_support {
namespace {

// posix_spawn takes a path: the first `etcd` on PATH.
std::string EtcdProgram() {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/etcd";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("no etcd program on PATH (Debian package etcd-server)");
}

std::string Url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

EtcdProcess::EtcdProcess()
    : clientPort_(FreePort()),
      peerPort_(FreePort()),
      program_(
          EtcdProgram(),
          {"--name=test", "--data-dir=" + dir_.Path() + "/data",
           "--listen-client-urls=" + Url(clientPort_),
           "--advertise-client-urls=" + Url(clientPort_), "--listen-peer-urls=" + Url(peerPort_),
           "--initial-advertise-peer-urls=" + Url(peerPort_),
           "--initial-cluster=test=" + Url(peerPort_)},
          {}) {
  configdb::EtcdClient client({"127.0.0.1:" + std::to_string(clientPort_)});
  bool answers = Eventually(
      [&] {
        try {
          client.Range("/");
          return true;
        } catch (const configdb::EtcdError&) {
          return program_.Pid() == -1;
        }
      },
      std::chrono::seconds(30));
  if (!answers || program_.Pid() == -1) {
    throw std::runtime_error("etcd did not answer: " + program_.Output());
  }
}

std::string EtcdProcess::Location(const std::string& prefix) const {
  return "etcd://127.0.0.1:" + std::to_string(clientPort_) + "/" + prefix;
}

void EtcdProcess::Pause() { kill(program_.Pid(), SIGSTOP); }

void EtcdProcess::Resume() { kill(program_.Pid(), SIGCONT); }

}  // namespace testing_support
