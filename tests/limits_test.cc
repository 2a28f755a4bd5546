// The bounds on what callers can make the daemon hold, and the privacy of its logs and
// listening address: each bound refuses the caller that passes it (a connection with an
// end of file, a request with a clear error) while every other caller is still served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "errors/zrm_errors.h"
#include "tests/support/cfs_process.h"
#include "tests/support/files.h"
#include "tests/support/server_list.h"
#include "tests/support/store.h"
#include "tests/support/test_programs.h"
#include "tests/support/waits.h"
#include "types/zrm_client.h"
#include "types/zrm_wire.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::Eventually;

// The registry path SetSecurity writes to; each test sets its bounds or listen address under it
// before starting the daemon that should obey them.
constexpr char kSecurityKey[] = "SOFTWARE\\Norvane\\VARA\\Security";

/// Sets a value of the daemon's security key in the store under `root`.
void SetSecurity(const std::string& root, const std::string& name, const std::string& type,
                 const std::string& data) {
  // Runs the vara-reg tool from the build's binary folder with VARA_ROOT set to `root`, so the
  // value goes into that test's own store. It must run before the daemon reading that store is
  // started.
  auto outcome = testing_support::Run(testing_support::BinDir() + "/vara-reg",
                                      {"set", kSecurityKey, name, type, data}, {{"VARA_ROOT", root}});
  // An ASSERT in a void helper only returns from the helper. The calling test still goes on, but
  // the failure is recorded.
  ASSERT_EQ(outcome.status, 0) << outcome.err;
}

/// A connection to `address`:`port` (from the address `from`, when given) that has sent the
/// runtime's hello; -1 when refused.
int Connect(const char* address, unsigned short port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  // A refused connect and a failed hello both give -1. MSG_NOSIGNAL stops a send to a closed peer
  // from raising SIGPIPE, which would end the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, zrm::wire::kHello, zrm::wire::kHelloSize, MSG_NOSIGNAL) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Open means nothing ended the connection before the limit ran out. EndOfFile means an orderly
// close, seen as recv returning 0. Reset means the peer aborted, seen as ECONNRESET.
enum class Ending { Open, EndOfFile, Reset };

/// How the daemon treats the connection within `limit`, once its hello is read.
Ending Watch(int fd, std::chrono::milliseconds limit) {
  char buffer[64];
  // One fixed deadline, so that bytes arriving part way through, such as the hello, do not restart
  // the wait; each poll gets only the time left.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Running out of time and a poll error both count as Open.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return Ending::Open;
    // poll has already reported something readable, so MSG_DONTWAIT only guards against blocking.
    // The bytes read are thrown away.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return Ending::EndOfFile;
    if (n < 0 && errno == ECONNRESET) return Ending::Reset;
    // the daemon's hello: go on watching
  }
}

// A daemon with low bounds, supervising a configuration server that defines EchoA and
// Never (a server that never registers).
class Limited {
 public:
  // root_ is built from dir_, which works only because dir_ is declared first and so is
  // constructed first.
  Limited() : root_(dir_.Path() + "/root") {
    // The tests below count against these values: 20 connections per address, 3 waiting locates
    // per address, 1 << 20 = 1048576 bytes of unread input, and 2 hosts.
    SetSecurity(root_, "MaxConnectionsPerAddress", "REG_DWORD", "20");
    SetSecurity(root_, "MaxWaitingLocatesPerAddress", "REG_DWORD", "3");
    SetSecurity(root_, "MaxBufferedInput", "REG_DWORD", std::to_string(1 << 20));
    SetSecurity(root_, "MaxHosts", "REG_DWORD", "2");
    std::string echo = testing_support::BinDir() + "/vara-echo";
    // Echo gets its server name on its command line. Never runs /bin/sleep 600, which stays alive
    // without ever registering.
    testing_support::WriteFile(dir_.Path() + "/db.json", R"({"Servers": {"VARA": {
      "Programs": {"Echo": {"Executable": ")" + echo + R"(", "CommandLine": "$0 --name @QDSRVER@"},
                   "Sleeper": {"Executable": "/bin/sleep", "CommandLine": "$0 600"}},
      "Servers": {"EchoA": {"Configurations": ["RunAsMaster"], "Program": "Echo"}, "Never": {"Configurations": ["RunAsMaster"], "Program": "Sleeper"}},
      "Hosts": {}}}})");
    // Points the CFSDatabase service parameter at the file written just above, for the
    // configuration server the daemon starts.
    testing_support::SetServiceParameter(root_, "CFSDatabase", "REG_SZ", dir_.Path() + "/db.json");
    // The 5-second locate time-out also bounds how long a test lasts. Futures from std::async
    // block in their destructors until a waiting Locate of Never has ended.
    daemon_ = std::make_unique<Daemon>(std::map<std::string, std::string>{
        {"VARA_ROOT", root_}, {"ZRM_TSERVER_DEBUG", "1"}, {"VARA_TEST_LOCATE_TIMEOUT", "5"}});
    // Waits up to 20 s for the configuration server to be listed. ADD_FAILURE records a failure
    // without leaving the constructor, and the test then runs on.
    if (!Eventually([&] { return testing_support::Servers(*daemon_, "CFS").Entries() == 1; },
                    20000ms)) {
      ADD_FAILURE() << "the configuration server did not register";
    }
  }
  const Daemon& daemon() const { return *daemon_; }
  // Each call opens a new client connection, so every RPC through it counts as one more connection
  // from 127.0.0.1.
  std::unique_ptr<ZRM_TClient> Client() const {
    auto client = std::make_unique<ZRM_TClient>(ZR_TString("127.0.0.1"), daemon_->Port());
    client->SetTimeOut(30);
    return client;
  }
  // True only when GetNrCPU returns a positive count. Any ZR_EException, a refusal included, gives
  // false. The tests use it to show the daemon still serves others after a bound is hit.
  bool Answers() const {
    try {
      return Client()->RPC("GetNrCPU").As<uint16_t>() > 0;
    } catch (const ZR_EException&) {
      return false;
    }
  }

 private:
  testing_support::TempDir dir_;
  std::string root_;
  std::unique_ptr<Daemon> daemon_;
};

TEST(Limits, ConnectionsBeyondTheBoundOfAnAddressReadAnEndOfFile) {
  Limited l;
  std::vector<int> held;
  // 19, plus the one connection the configuration server may hold, makes at most 20, the bound.
  for (int i = 0; i < 19; ++i) {  // the configuration server may hold one from here too
    held.push_back(Connect("127.0.0.1", l.daemon().Port()));
    ASSERT_GE(held.back(), 0);
  }
  // Every held connection must still be open after 50 ms, so none of them was refused.
  for (int fd : held) ASSERT_EQ(Watch(fd, 50ms), Ending::Open);
  // Whether the configuration server holds a connection or not, beyond[1] is the 21st or 22nd, so
  // only it is sure to be past the bound. beyond[0] may be the allowed 20th.
  int beyond[2] = {Connect("127.0.0.1", l.daemon().Port()), Connect("127.0.0.1", l.daemon().Port())};
  EXPECT_EQ(Watch(beyond[1], 2s), Ending::EndOfFile) << "refused with a reset, or not at all";
  int elsewhere = Connect("127.0.0.1", l.daemon().Port(), "127.0.0.2");
  EXPECT_EQ(Watch(elsewhere, 500ms), Ending::Open) << "a caller from another address is refused";
  for (int fd : held) close(fd);
  for (int fd : beyond) close(fd);
  close(elsewhere);
  EXPECT_TRUE(Eventually([&] { return l.Answers(); })) << "the address is served again";
}

TEST(Limits, LocationRequestsBeyondTheBoundWaitNotButAreRefused) {
  Limited l;
  std::vector<std::future<std::string>> requests;
  // Five concurrent locates of Never, all from 127.0.0.1. With the bound of 3, three should wait
  // until the 5-second time-out and two should fail with ZRM_ELimitReached.
  for (int i = 0; i < 5; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      try {
        l.Client()->RPC("Locate", "Never", uint16_t{0}, uint8_t{0});
        return std::string("answered");
      } catch (const ZR_EException& e) {
        return std::string(e.ClassName());
      }
    }));
  }
  int refused = 0;
  for (auto& r : requests) {
    // 2 s is well under the 5-second time-out, so only the requests refused at once are ready. get
    // is called only on a ready future, so this loop never blocks on a waiter.
    if (r.wait_for(2s) == std::future_status::ready && r.get() == "ZRM_ELimitReached") ++refused;
  }
  EXPECT_EQ(refused, 2) << "three may wait, the other two are refused at once";
  // GetNrCPU is not a locate, so it should be answered while the three waiting locates fill their
  // bound.
  EXPECT_TRUE(l.Answers());
}

TEST(Limits, UnreadInputBeyondTheBoundClosesTheConnectionThatPassesIt) {
  Limited l;
  // Two requests announced as 900 KB each, 400 KB and 700 KB of them sent: together past
  // the bound of 1 MiB, each alone within it.
  auto partial = [&](size_t sent) {
    int fd = Connect("127.0.0.1", l.daemon().Port());
    // A four-byte length prefix in network byte order announces 900 * 1024 = 921600 bytes. Only
    // `sent` of them follow, so the daemon must hold what came while waiting for the rest.
    uint32_t length = htonl(900 * 1024);
    std::string bytes(reinterpret_cast<const char*>(&length), 4);
    bytes.append(sent, 'x');
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  };
  // 400 * 1024 = 409600 bytes held, within the 1048576-byte bound.
  int first = partial(400 * 1024);
  ASSERT_EQ(Watch(first, 500ms), Ending::Open);
  // 409600 + 716800 = 1126400 bytes held in all, past 1048576. This second connection passed the
  // bound, so it should be the one ended, by end of file or reset.
  int second = partial(700 * 1024);
  EXPECT_NE(Watch(second, 2s), Ending::Open) << "the connection past the bound stays";
  // The first connection must survive, even though the total went past the bound while it was
  // holding input.
  EXPECT_EQ(Watch(first, 100ms), Ending::Open) << "the connection within it was closed";
  EXPECT_TRUE(l.Answers());
  close(first);
  close(second);
}

TEST(Limits, NamesAreCanonicalAndTheHostsListIsBounded) {
  Limited l;
  auto client = l.Client();
  // A trailing slash, a doubled slash, a leading slash and an embedded newline must each be
  // refused before anything is started.
  for (const char* name : {"EchoA/", "EchoA//", "/EchoA", "Echo\nA"}) {
    EXPECT_THROW(client->RPC("Locate", name, uint16_t{0}, uint8_t{0}), ZRM_EIllegalArgument) << name;
  }
  // "*" listing one entry, the configuration server, together with no "Started process" line in
  // the log, shows that no refused name led to a start.
  EXPECT_EQ(testing_support::Servers(l.daemon(), "*").Entries(), 1u) << "a process was started";
  EXPECT_EQ(l.daemon().Log().find("Started process"), std::string::npos);

  // The test expects 300 characters to be more than a host name or a role may have.
  std::string longName(300, 'h');
  EXPECT_THROW(client->RPC("AddHost", longName.c_str(), "RunAsSlave", true), ZRM_EIllegalArgument);
  for (const std::string& role : {longName, std::string("Run\nAsSlave")}) {
    EXPECT_THROW(client->RPC("SetServerConfiguration", role.c_str()), ZRM_EIllegalArgument);
  }
  // The refused role must not have replaced the daemon's configuration.
  EXPECT_NE(client->RPC("GetServerConfiguration").As<ZR_TString>().str(), longName);
  EXPECT_EQ(client->RPC("AddHost", "one", "RunAsSlave", true), ZR_TAny(true));
  EXPECT_EQ(client->RPC("AddHost", "two", "RunAsSlave", true), ZR_TAny(true));
  // "one" and "two" fill the bound of 2, so a third name is refused.
  EXPECT_THROW(client->RPC("AddHost", "three", "RunAsSlave", true), ZRM_ELimitReached);
  // Giving an existing host a new role adds no entry, so it succeeds at the bound and the list
  // stays at 2.
  EXPECT_EQ(client->RPC("AddHost", "two", "RunAsMaster", true), ZR_TAny(true)) << "a change";
  EXPECT_EQ(client->RPC("GetHosts", "*").As<ZR_TList>().Entries(), 2u);
}

TEST(Limits, LogFilesAreReadableByTheDaemonsUserOnly) {
  Daemon daemon;  // without a LogFile setting: the folder "log" of the state root
  // Waits until the daemon has written a log file before the permissions are read.
  ASSERT_TRUE(Eventually([&] { return !testing_support::LogFilesIn(daemon.LogDirectory()).empty(); }));
  struct stat folder {}, file {};
  ASSERT_EQ(stat(daemon.LogDirectory().c_str(), &folder), 0);
  ASSERT_EQ(stat(testing_support::LogFilesIn(daemon.LogDirectory()).front().c_str(), &file), 0);
  // Only the permission bits are compared, not the file type: 0700 for the folder and 0600 for the
  // file, both owner only.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST(Limits, PruningLeavesOtherUsersFilesAlone) {
  // Only root can give a file to another user with chown.
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  testing_support::TempDir shared;
  // Two files of another user in a shared log folder, older than any of the daemon's: more
  // than the one file the daemon keeps.
  std::vector<std::string> foreign = {shared.Path() + "/vara_01Jan_000000.log",
                                      shared.Path() + "/vara_01Jan_000001.log"};
  for (const auto& path : foreign) {
    testing_support::WriteFile(path, "not the daemon's\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  testing_support::TempDir root;
  // The log goes into the shared folder, and the daemon keeps a single file of its own.
  testing_support::SetServiceParameter(root.Path(), "LogFile", "REG_SZ", shared.Path() + "/vara.log");
  testing_support::SetServiceParameter(root.Path(), "MaxNumberLogFiles", "REG_DWORD", "1");
  Daemon daemon({{"VARA_ROOT", root.Path()}});
  // Three files means the daemon's own file next to both foreign ones. The check after it shows
  // the two foreign files, though older and over the limit of one, were not removed.
  ASSERT_TRUE(Eventually([&] { return testing_support::LogFilesIn(shared.Path()).size() == 3; }))
      << testing_support::LogFilesIn(shared.Path()).size() << " log files";
  for (const auto& path : foreign) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Limits, ALoopbackListenerIsNotReachedFromOtherAddresses) {
  std::string other;  // an address of this host that is not a loopback address
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // The loop stops at the first IPv4 address that does not start with "127.". rfind with
    // position 0 is a prefix test.
    for (ifaddrs* i = list; i != nullptr && other.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) other = text;
    }
    freeifaddrs(list);
  }
  if (other.empty()) GTEST_SKIP() << "this host has no address but loopback";
  testing_support::TempDir root;
  // The daemon is told to listen on loopback only.
  SetSecurity(root.Path(), "ListenAddress", "REG_SZ", "loopback");
  Daemon daemon({{"VARA_ROOT", root.Path()}});
  // A connect to the non-loopback address must fail, so Connect returns -1.
  EXPECT_EQ(Connect(other.c_str(), daemon.Port()), -1) << "reached on " << other;
  int local = Connect("127.0.0.1", daemon.Port());
  EXPECT_GE(local, 0);
  close(local);
}

}  // namespace
