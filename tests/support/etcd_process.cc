/*
 * Starts an etcd cluster of loopback members, each a BackgroundProgram, and waits until it
 * answers. The constructor first picks two free ports per member and builds the shared
 * --initial-cluster list, then starts every member with that list, then polls through an
 * EtcdClient over all client ports. Signal, Pause and Resume act by process id, Leader asks
 * etcdctl which member leads, and Output joins every member's output for the text of a thrown
 * error.
 */
#include "tests/support/etcd_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "configdb/etcd_client.h"
#include "tests/support/waits.h"

namespace testing_support {
namespace {

// posix_spawn takes a path: the first `program` on PATH.
std::string OnPath(const std::string& program) {
  std::string found = FindOnPath(program);
  // An empty result means the program was not found.
  if (found.empty()) {
    throw std::runtime_error("no " + program +
                             " program on PATH (Debian packages etcd-server, etcd-client)");
  }
  return found;
}

std::string Url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string MemberName(size_t index) { return "m" + std::to_string(index); }

// Members of two clusters that found each other's peer ports would join up: each
// cluster of this process gets a token of its own.
std::string ClusterToken() {
  static std::atomic<int> count{0};
  // The process id keeps the tokens of concurrent test processes apart, and the atomic counter
  // keeps clusters within one process apart even when constructors run on different threads:
  // process 4321 gets "vara-test-4321-0", then "vara-test-4321-1".
  return "vara-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

EtcdProcess::EtcdProcess(size_t members) {
  std::string cluster;
  for (size_t i = 0; i < members; ++i) {
    // Every port is picked before any member starts, because each member must be given every
    // peer's URL in --initial-cluster; the program pointer is filled in by the next loop.
    members_.push_back({FreePort(), FreePort(), nullptr});
    // The comma goes before every entry but the first, so two members give "m0=URL0,m1=URL1".
    cluster += (i == 0 ? "" : ",") + MemberName(i) + "=" + Url(members_.back().peerPort);
  }
  const std::string program = OnPath("etcd"), token = ClusterToken();
  for (size_t i = 0; i < members; ++i) {
    Member& member = members_[i];
    // Each member keeps its data in its own subdirectory of dir_, named after the member, and gets
    // no extra environment beyond what this process has.
    member.program = std::make_unique<BackgroundProgram>(
        program,
        std::vector<std::string>{
            "--name=" + MemberName(i), "--data-dir=" + dir_.Path() + "/" + MemberName(i),
            "--listen-client-urls=" + Url(member.clientPort),
            "--advertise-client-urls=" + Url(member.clientPort),
            "--listen-peer-urls=" + Url(member.peerPort),
            "--initial-advertise-peer-urls=" + Url(member.peerPort),
            "--initial-cluster=" + cluster, "--initial-cluster-state=new",
            "--initial-cluster-token=" + token},
        std::map<std::string, std::string>{});
  }
  // A cluster answers once its members have chosen a leader.
  std::vector<std::string> endpoints;
  for (const auto& member : members_) {
    endpoints.push_back("127.0.0.1:" + std::to_string(member.clientPort));
  }
  configdb::EtcdClient client(endpoints);
  auto anyEnded = [&] {
    for (const auto& member : members_) {
      // A pid of -1 means the member was already reaped by Kill; otherwise Alive decides. An ended
      // member stops the wait early instead of letting it run the full 30 seconds.
      if (member.program->Pid() == -1 || !Alive(member.program->Pid())) return true;
    }
    return false;
  };
  bool answers = Eventually(
      [&] {
        try {
          client.Range("/");
          return true;
        } catch (const configdb::EtcdError&) {
          // An EtcdError counts as not answering yet, unless a member has ended; any other
          // exception leaves the constructor.
          return anyEnded();
        }
      },
      std::chrono::seconds(30));
  // anyEnded is checked again after the wait, so a member that ended while the others answered
  // still fails the constructor, with every member's output in the message.
  if (!answers || anyEnded()) throw std::runtime_error("etcd did not answer: " + Output());
}

std::string EtcdProcess::Endpoints() const {
  std::string joined;
  for (const auto& member : members_) {
    joined += (joined.empty() ? "" : ",") + std::string("127.0.0.1:") +
              std::to_string(member.clientPort);
  }
  return joined;
}


std::string EtcdProcess::Location(const std::string& prefix) const {
  return "etcd://" + Endpoints() + "/" + prefix;
}

void EtcdProcess::Signal(int signal) {
  for (size_t i = 0; i < members_.size(); ++i) Signal(i, signal);
}

void EtcdProcess::Signal(size_t index, int signal) {
  // A killed member has no process id (-1), and kill(-1, …) would reach every process.
  pid_t pid = members_.at(index).program->Pid();
  if (pid > 0) kill(pid, signal);
}

void EtcdProcess::Pause() { Signal(SIGSTOP); }

void EtcdProcess::Resume() { Signal(SIGCONT); }

void EtcdProcess::Pause(size_t index) { Signal(index, SIGSTOP); }

void EtcdProcess::Resume(size_t index) { Signal(index, SIGCONT); }

size_t EtcdProcess::Leader() const {
  // Each member reports its own id and the leader's.
  Outcome status = Run(OnPath("etcdctl"),
                       {"--endpoints=" + Endpoints(), "endpoint", "status", "-w", "json"},
                       {{"ETCDCTL_API", "3"}});
  // With exceptions turned off, output that is not JSON parses to a discarded value, which is not
  // an array, so the loop is skipped and the throw below reports the raw output.
  nlohmann::json reports = nlohmann::json::parse(status.out, nullptr, false);
  if (reports.is_array()) {
    for (const auto& report : reports) {
      const auto& fields = report.value("Status", nlohmann::json::object());
      uint64_t leader = fields.value("leader", uint64_t{0});
      // A report counts only when the leader id it names equals the reporting member's own id from
      // its header; a missing leader reads as 0 and is skipped.
      if (leader == 0 || !fields.contains("header") ||
          fields["header"].value("member_id", uint64_t{0}) != leader) {
        continue;
      }
      const std::string endpoint = report.value("Endpoint", "");
      for (size_t i = 0; i < members_.size(); ++i) {
        // The reported endpoint is matched to a member by its client-port suffix, so the returned
        // index follows the order of members_.
        if (endpoint.ends_with(":" + std::to_string(members_[i].clientPort))) return i;
      }
    }
  }
  throw std::runtime_error("no etcd member reports itself as the leader: " + status.out +
                           status.err);
}

// The killed member keeps its BackgroundProgram with a Pid of -1, so Signal skips it afterwards.
void EtcdProcess::Kill(size_t index) { members_.at(index).program->Kill(); }

std::string EtcdProcess::Output() const {
  std::string output;
  for (size_t i = 0; i < members_.size(); ++i) {
    // A "--- m0:" header before each member's output tells the members apart in an error message.
    output += "--- " + MemberName(i) + ":\n" + members_[i].program->Output();
  }
  return output;
}

}  // namespace testing_support
