// Request dispatch: the method table, in the order in which names are tested, and the
// inline and worker halves of Process().
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "daemon/log_line_batch.h"
#include "daemon/method_catalogue.h"
#include "daemon/zrm_tdaemon.h"
#include "errors/zrm_errors.h"
#include "types/zr_hex_escape.h"

namespace {

using Handler = void (*)(ZRM_TDaemon& daemon, const ZR_TDict& request, ZR_TAny& reply);

enum class Thread {
  Inline,  ///< answered inside Process() on the connection's thread
  Worker,  ///< handed to a worker thread
  Locate,  ///< by the mode in "P3": 0 and 1 in a worker, 2 inline, any other: no reply
};

using name_service::Access;

/// Who may call each method comes from the method catalogue, with its arguments.
struct Method {
  const char* name;
  Thread thread;
  Handler handler;
};

// ---- Arguments ------------------------------------------------------------------------

/// The key of argument `n` in a request: "P1", "P2", ...
std::string ArgKey(int n) {
  char key[16] = {'P'};
  char* end = std::to_chars(key + 1, key + sizeof key, n).ptr;
  return std::string(key, end);
}

const ZR_TAny& Arg(const ZR_TDict& request, int n) { return request.Get(ArgKey(n)); }

/// The cast failure of "Pn", naming the method, the argument's meaning and both types.
[[noreturn]] void ThrowArgumentError(const ZR_TDict& request, int n, const char* expected) {
  const ZR_TAny& value = Arg(request, n);
  std::string method = request.Get("M").As<ZR_TString>().str();
  ZR_THROW(ZR_EIllegalCast(ZR_TString(name_service::ArgumentError(
      method, n, expected, value.IsIllegal() ? nullptr : value.ClassName()))));
}

/// "Pn" as type T; another type (or none) is a cast failure that names the argument.
template <class T>
const T& Required(const ZR_TDict& request, int n) {
  if (const T* value = Arg(request, n).DynamicCast<T>()) return *value;
  ThrowArgumentError(request, n, ZR_TAny::TypeNameOf<T>());
}

/// "Pn" as type T, or `fallback` when it is missing or of another type.
template <class T>
T Optional(const ZR_TDict& request, int n, T fallback) {
  const T* value = Arg(request, n).DynamicCast<T>();
  return value ? *value : fallback;
}

/// "Pn" when it is a process id (ZR_TUInt32), else the illegal value.
ZR_TAny OptionalPid(const ZR_TDict& request, int n) {
  const ZR_TAny& value = Arg(request, n);
  return value.DynamicCast<uint32_t>() ? value : ZR_TAny();
}

// ---- Informational methods ------------------------------------------------------------

void GetNrCPU(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(static_cast<uint16_t>(d.GetNrCPU()));
}
void SetNrCPU(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny&) {
  ZR_THROW(ZRM_ENoSuchServerMethod(ZR_TString("SetNrCPU")));
}
// The build constants are process-wide strings created on first use.
void GetBuildDate(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny& reply) {
  static const ZR_TString* const date = new ZR_TString("Aug  5 2019");
  reply = ZR_TAny(*date);
}
void GetBuildTime(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny& reply) {
  static const ZR_TString* const time = new ZR_TString("18:18:44");
  reply = ZR_TAny(*time);
}
void GetReleaseStage(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny& reply) {
  // The release stage of this build is "CUST", which is answered as the empty text.
  static const ZR_TString* const stage = new ZR_TString("");
  reply = ZR_TAny(*stage);
}
void GetStartTime(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(d.StartTime());
}
void GetServiceLevel(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.GetServiceLevel(Required<ZR_TString>(r, 1)));
}
void GetServiceLevelApp(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.GetServiceLevelApp(Required<ZR_TString>(r, 1), Required<ZR_TString>(r, 2),
                                       Required<ZR_TString>(r, 3)));
}
void ServerName(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(ZRM_TDaemon::HostName());
}
void AbsoluteDomainName(ZRM_TDaemon&, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(ZR_TSocket::AbsoluteDomainName(ZRM_TDaemon::HostName()));
}

// ---- Server table ---------------------------------------------------------------------

void Register(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.Register(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2),
                             Required<uint16_t>(r, 3), OptionalPid(r, 4), r));
}
void RegisterEx(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.RegisterEx(Required<ZR_TString>(r, 1), Required<ZR_TString>(r, 2),
                               Required<uint16_t>(r, 3), Required<uint16_t>(r, 4),
                               OptionalPid(r, 5), r));
}
void PutDebugLevel(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.PutDebugLevel(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2),
                                  Required<uint32_t>(r, 3)));
}
void PutDumpThreads(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.PutDumpThreads(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2)));
}
void PutCommand(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.PutCommand(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2),
                               Required<ZR_TString>(r, 3), false));
}

// ---- Location -------------------------------------------------------------------------

void Locate(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(
      d.Locate(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2), Required<uint8_t>(r, 3)));
}
void LocateEx(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TString url;
  d.LocateEx(url, Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2), Required<uint8_t>(r, 3));
  reply = ZR_TAny(url);
}
void Kill(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.Kill(Required<ZR_TString>(r, 1), Required<uint16_t>(r, 2)));
}

void GetOSVersion(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(d.OsVersion());
}

void ServersExe(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TList list;
  bool withTaskServers = Optional<bool>(r, 2, true);
  d.ServersExe(list, Optional<ZR_TString>(r, 1, ZR_TString("*")), withTaskServers);
  reply = ZR_TAny(std::move(list));
}

// ---- Hosts and roles ------------------------------------------------------------------

void MasterServerName(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  ZR_TString name;
  d.MasterServerName(name);
  reply = ZR_TAny(name);
}
void GetHosts(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TList list;
  d.GetHosts(list, Optional<ZR_TString>(r, 1, ZR_TString("*")));
  reply = ZR_TAny(std::move(list));
}
void AddHost(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  bool enabled = Optional<bool>(r, 3, true);
  reply = ZR_TAny(d.AddHost(Required<ZR_TString>(r, 1), Required<ZR_TString>(r, 2), enabled));
}
// "ReloadCFS" and "RemoveHost" never fail once their arguments are read: a failure of the
// operation answers false.
void ReloadCFS(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  bool done = false;
  try {
    done = d.ReloadCFS();
  } catch (const std::exception&) {
  }
  reply = ZR_TAny(done);
}
void RemoveHost(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  const ZR_TString& host = Required<ZR_TString>(r, 1);
  bool done = false;
  try {
    done = d.RemoveHost(host);
  } catch (const std::exception&) {
  }
  reply = ZR_TAny(done);
}
void GetServerConfiguration(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  ZR_TString configuration;
  d.GetServerConfiguration(configuration);
  reply = ZR_TAny(configuration);
}

void Servers(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TList list;
  d.Servers(list, Optional<ZR_TString>(r, 1, ZR_TString("*")));
  reply = ZR_TAny(std::move(list));
}

void ServerStatus(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TList list;
  d.ServerStatus(list, Optional<ZR_TString>(r, 1, ZR_TString("*")));
  reply = ZR_TAny(std::move(list));
}

// ---- Log and output listeners ---------------------------------------------------------

void MakeConnectionWith(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny&) {
  // The port travels as a 32-bit value and is used as 16-bit.
  d.MakeConnectionWith(Required<ZR_TString>(r, 1),
                       static_cast<unsigned short>(Required<uint32_t>(r, 2)),
                       Required<uint32_t>(r, 3));
}
void OutputListeners(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  ZR_TList list;
  d.OutputListeners(list);
  reply = ZR_TAny(std::move(list));
}
void LogSize(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(static_cast<int32_t>(d.LogFileSize()));
}
void LogBlock(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  ZR_TDataBlock block;
  d.ReadLogBlock(Required<uint32_t>(r, 2), Required<uint32_t>(r, 3), block);
  reply = ZR_TAny(std::move(block));
}
void GetLogFile(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  ZR_TString name;
  d.GetLogFileName(name);
  reply = ZR_TAny(ZR_TURL::LocalToURL(name));
}

// ---- Roles and state ------------------------------------------------------------------------
void SetServerConfiguration(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  reply = ZR_TAny(d.SetServerConfiguration(Required<ZR_TString>(r, 1)));
}
void IsVARAReady(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) { reply = ZR_TAny(d.IsReady()); }
void IsOperational(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(d.IsOperational());
}

// ---- Stopping every server --------------------------------------------------------------
void Shutdown(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  d.StopServers(false);
  reply = ZR_TAny(true);
}
void FlushServers(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  d.StopServers(true);
  reply = ZR_TAny(true);
}

// ---- The service account --------------------------------------------------------------

void GetServiceAccount(ZRM_TDaemon& d, const ZR_TDict&, ZR_TAny& reply) {
  reply = ZR_TAny(d.ServiceAccount().Get());
}
/// "P2" and "P3" are passwords: a missing one is told apart from an empty one.
std::optional<std::string> OptionalText(const ZR_TDict& request, int n) {
  const auto* value = Arg(request, n).DynamicCast<ZR_TString>();
  return value ? std::optional<std::string>(value->str()) : std::nullopt;
}
void SetServiceAccount(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny&) {
  d.ServiceAccount().Set(Required<ZR_TUserInfo>(r, 1), OptionalText(r, 2), OptionalText(r, 3));
}
void AdoptService(ZRM_TDaemon& d, const ZR_TDict& r, ZR_TAny& reply) {
  d.ServiceAccount().Adopt(Optional<ZR_TString>(r, 2, ZR_TString("")).str(),
                           Required<ZR_TString>(r, 1).str());
  reply = ZR_TAny(true);
}

// ---- The table ------------------------------------------------------------------------

constexpr Method kMethods[] = {
    {"Register", Thread::Inline, Register},
    {"RegisterEx", Thread::Inline, RegisterEx},
    {"Locate", Thread::Locate, Locate},
    {"LocateEx", Thread::Locate, LocateEx},
    {"Kill", Thread::Worker, Kill},
    {"MakeConnectionWith", Thread::Worker, MakeConnectionWith},
    {"Servers", Thread::Inline, Servers},
    {"OutputListeners", Thread::Inline, OutputListeners},
    {"PutDebugLevel", Thread::Worker, PutDebugLevel},
    {"PutDumpThreads", Thread::Worker, PutDumpThreads},
    {"PutCommand", Thread::Worker, PutCommand},
    {"LogSize", Thread::Worker, LogSize},
    {"LogBlock", Thread::Worker, LogBlock},
    {"GetLogFile", Thread::Worker, GetLogFile},
    {"Shutdown", Thread::Worker, Shutdown},
    {"FlushServers", Thread::Worker, FlushServers},
    {"GetNrCPU", Thread::Inline, GetNrCPU},
    {"SetNrCPU", Thread::Inline, SetNrCPU},
    {"GetBuildDate", Thread::Inline, GetBuildDate},
    {"GetBuildTime", Thread::Inline, GetBuildTime},
    {"GetReleaseStage", Thread::Inline, GetReleaseStage},
    {"GetStartTime", Thread::Inline, GetStartTime},
    {"GetServiceLevel", Thread::Inline, GetServiceLevel},
    {"GetServiceLevelApp", Thread::Inline, GetServiceLevelApp},
    {"ServerName", Thread::Inline, ServerName},
    {"AbsoluteDomainName", Thread::Inline, AbsoluteDomainName},
    {"MasterServerName", Thread::Inline, MasterServerName},
    {"GetServerConfiguration", Thread::Inline, GetServerConfiguration},
    {"GetHosts", Thread::Inline, GetHosts},
    {"AddHost", Thread::Inline, AddHost},
    {"ReloadCFS", Thread::Inline, ReloadCFS},
    {"RemoveHost", Thread::Inline, RemoveHost},
    {"SetServerConfiguration", Thread::Worker, SetServerConfiguration},
    {"IsVARAReady", Thread::Inline, IsVARAReady},
    {"IsOperational", Thread::Inline, IsOperational},
    {"GetServiceAccount", Thread::Inline, GetServiceAccount},
    {"SetServiceAccount", Thread::Inline, SetServiceAccount},
    {"AdoptService", Thread::Inline, AdoptService},
    {"ServersExe", Thread::Worker, ServersExe},
    {"GetOSVersion", Thread::Worker, GetOSVersion},
    {"ServerStatus", Thread::Inline, ServerStatus},
};

/// A known method: the daemon's entry (null for the runtime's own methods, which the base
/// answers) and who may call it.
struct Known {
  const Method* method;
  Access access;
};

/// The method with that name, or null for a name nobody answers. Names are unique, so a
/// hash lookup finds the same entry as a walk in table order.
const Known* FindMethod(const ZR_TString& name) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string, Known>();
    for (const Method& m : kMethods) {
      // A method missing from the catalogue is kept to administrators (a test keeps the
      // two equal).
      const auto* spec = name_service::FindMethodSpec(m.name);
      map->try_emplace(m.name, Known{&m, spec ? spec->access : Access::Admin});
    }
    for (const auto& spec : name_service::MethodCatalogue()) {
      if (spec.runtime) map->try_emplace(spec.name, Known{nullptr, spec.access});
    }
    return map;
  }();
  auto it = index->find(name.str());
  return it == index->end() ? nullptr : &it->second;
}

/// `text` with its control characters written as "\xNN", for a log line.
ZR_TString Printable(const ZR_TString& text) {
  std::string out;
  out.reserve(text.str().size());
  for (char c : text.str()) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      ZR_AppendHexEscape(out, u);
    } else {
      out += c;
    }
  }
  return ZR_TString(std::move(out));
}

/// Whether argument `n` of `method` is a password, which no log line may show.
bool IsSecret(const ZR_TString& method, int n) {
  return method == ZR_TString("SetServiceAccount") && (n == 2 || n == 3);
}

/// The trace line of level 10: client URL, method and arguments in readable form, with
/// "***" in place of a password.
ZR_TString TraceLine(const ZR_TDict& request, const ZR_TString& method) {
  ZR_TString line = request.Get("ZRM_CLIENT_URL").PrintString() + ":" + Printable(method) + "(";
  for (int n = 1;; ++n) {
    const ZR_TAny* value = request.Find(ArgKey(n));
    if (value == nullptr) break;
    if (n > 1) line += ",";
    line += IsSecret(method, n) ? ZR_TString("***") : value->ReadableString();
  }
  return line + ")\n";
}

// A location request that may wait is counted from here until its worker answers it; the
// worker finds this mark as its context.
char kCountedLocate;

}  // namespace

void ZRM_TDaemon::Process(const ZR_TDict& request, ZR_TAny& reply) {
  // The lines of a request answered here at once go out together; the batch closes
  // before anything that may wait or runs elsewhere.
  name_service::LogLineBatch lines(OnDebugLevel(1));
  const ZR_TString& method = request.Get("M").As<ZR_TString>();
  if (OnDebugLevel(10)) DBG_Type(TraceLine(request, method).c_str());

  const Known* known = FindMethod(method);
  const Method* entry = known ? known->method : nullptr;
  Access access = known ? known->access : Access::Open;
  if (access != Access::Open) Policy_.Check(method.c_str(), access, CallerOf(request));
  Thread thread = entry ? entry->thread : Thread::Inline;
  bool counted = false;
  if (thread == Thread::Locate) {
    uint8_t mode = Required<uint8_t>(request, 3);
    if (mode > 2) return;
    thread = mode == 2 ? Thread::Inline : Thread::Worker;
    counted = thread == Thread::Worker;
  }
  // Only a location request of mode 2 is sure never to wait.
  if (!(entry != nullptr && entry->thread == Thread::Locate && thread == Thread::Inline)) {
    lines.Close();
  }
  if (entry == nullptr) {
    ZRM_TServer::Process(request, reply);
  } else if (thread == Thread::Inline) {
    entry->handler(*this, request, reply);
  } else if (!counted) {
    HandleInThread(request, &ZRM_TDaemon::HandleRequestInThread, nullptr);
  } else {
    std::string address = PeerAddressOf(request);
    if (!WaitingLocates_.Enter(address)) {
      ZR_THROW(ZRM_ELimitReached(
          ZR_TString::Format("Too many waiting location requests from %s", address.c_str())));
    }
    try {
      HandleInThread(request, &ZRM_TDaemon::HandleRequestInThread, &kCountedLocate);
    } catch (...) {
      WaitingLocates_.Leave(address);
      throw;
    }
  }
}

void ZRM_TDaemon::HandleRequestInThread(ZRM_TServer* server, const ZR_TDict& request,
                                        ZR_TAny& reply, void* context) {
  auto& daemon = *static_cast<ZRM_TDaemon*>(server);
  struct Uncount {
    ZRM_TDaemon& daemon;
    const std::string address;
    ~Uncount() {
      if (!address.empty()) daemon.WaitingLocates_.Leave(address);
    }
  } uncount{daemon, context == &kCountedLocate ? daemon.PeerAddressOf(request) : std::string()};
  const Known* known = FindMethod(request.Get("M").As<ZR_TString>());
  if (known != nullptr && known->method != nullptr) known->method->handler(daemon, request, reply);
}

std::vector<std::string> ZRM_TDaemon::MethodNames() {
  std::vector<std::string> names;
  for (const Method& m : kMethods) names.emplace_back(m.name);
  return names;
}
