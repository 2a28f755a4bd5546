// The daemon's side of command-line construction: definitions, roots, the current role
// and master host, the well-known server names, and the "ServersExe" listing.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "launch/command_line.h"
#include "platform/environment.h"
#include "platform/store.h"

namespace {

constexpr char kProgRootVariable[] = "ZR_PROG_TIDEWRIGHT_V181";

struct Roots {
  ZR_TString dataRoot;
  ZR_TString progRoot;
};

// Each byte goes through unsigned char, because std::tolower takes only values that fit unsigned
// char, or EOF.
std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Finds the roots: the program root from the environment; the data root through the
// variable the configuration server names, else the environment's data-root variable.
Roots FindRoots(ZRM_TDaemon& daemon) {
  // The program root has no fallback: without the variable the daemon cannot start.
  auto progRoot = platform::GetEnv(kProgRootVariable);
  if (!progRoot) {
    ZR_THROW(ZRM_EServerCouldNotStart(ZR_TString("FATAL: Failure getting PROGROOT from environment")));
  }
  std::string v = Lowered(kProgRootVariable);
  std::optional<std::string> dataRoot;
  try {
    // The configuration server answers with the name of an environment variable, and that
    // variable's value is the data root.
    ZR_TAny name = daemon.ConfigServerClient()->RPC(
        "[]", ZR_TString("Resources/" + v + "/Resources/zr_data_tidewright"));
    dataRoot = platform::GetEnv(name.As<ZR_TString>().str());
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "Exception getting DATAROOT: %s\n", e.PrintString().c_str());
  }
  if (!dataRoot) {
    // The fallback name is the lowered program variable with "zr_prog" changed to "zr_data", so
    // "zr_prog_abc" becomes "zr_data_abc".
    ZR_TString dataVariable(v);
    dataVariable.Replace(ZR_TString("zr_prog"), ZR_TString("zr_data"), 0, 0);
    dataRoot = platform::GetEnv(dataVariable.str());
  }
  if (!dataRoot) {
    ZR_THROW(ZRM_EServerCouldNotStart(
        ZR_TString("FATAL: Failure getting DATAROOT from CFS/environment")));
  }
  return Roots{ZR_TString(*dataRoot), ZR_TString(*progRoot)};
}

// A quoted command line yields the text between the first quote and the next one: "\"/opt/a b/x\"
// -y" gives "/opt/a b/x", and a missing closing quote gives "". Otherwise the result is everything
// up to the first space: "x -y" gives "x".
ZR_TString ExecutableOf(const ZR_TString& commandLine) {
  if (commandLine.StartsWith(ZR_TString("\""))) {
    int close = commandLine.Find('"', 1);
    return close < 0 ? ZR_TString() : commandLine.Substring(1, close - 1);
  }
  int space = commandLine.Find(' ');
  return space < 0 ? commandLine : commandLine.Substring(0, space);
}

}  // namespace

ZR_TString ZRM_TDaemon::ExpandRoots(const ZR_TString& text) {
  // These statics are shared by every daemon object in the process: the roots are found once, on
  // the first call that succeeds.
  static std::mutex mutex;
  static std::optional<Roots> roots;  // GUARDED_BY(mutex)
  Roots found;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!roots) roots = FindRoots(*this);  // a throw leaves it empty for the next use
    // The roots are copied under the mutex, so the replacements below run without it.
    found = *roots;
  }
  ZR_TString result = text;
  result.Replace(ZR_TString("@DATAROOT"), found.dataRoot, 0, 0);
  result.Replace(ZR_TString("@PROGROOT"), found.progRoot, 0, 0);
  return result;
}

void ZRM_TDaemon::LoadWellKnownServerNames() {
  ZR_TLockGuard lock(DaemonLock);
  // NamesLoaded is read and set under DaemonLock, so the store is read only once.
  if (NamesLoaded) return;
  std::string key = "SOFTWARE\\Norvane\\" + Name_.str();
  std::pair<const char*, ZR_TString*> names[] = {
      {"ConfigServerName", &ConfigServerName}, {"ServerLauncherName", &ServerLauncherName},
      {"EventBrokerName", &EventBrokerName},   {"TaskManagerName", &TaskManagerName},
      {"LoadServerName", &LoadServerName},
  };
  // Each default is paired with names by index, so both arrays must keep the same order.
  const char* defaults[] = {"CFS", "ServerLauncher", "EventBroker", "TaskManager", "LoadServer"};
  for (size_t i = 0; i < std::size(names); ++i) {
    platform::RegValue value;
    // A value is used only when the read succeeds and holds a string; any other type or a failed
    // read gives the default.
    bool read = platform::Store::Default().ReadValue(key, names[i].first, value) ==
                    platform::kSuccess &&
                value.type == platform::RegType::Sz;
    *names[i].second = ZR_TString(read ? value.text : defaults[i]);
  }
  NamesLoaded = true;
}

void ZRM_TDaemon::GetServerConfiguration(ZR_TString& configuration) {
  ZR_TLockGuard lock(ConfigurationLock);
  configuration = CurrentServerConfiguration;
}

void ZRM_TDaemon::MasterServerName(ZR_TString& name) {
  // GetServerConfiguration takes ConfigurationLock while DefinitionsLock is held, which fixes that
  // order between the two locks.
  std::lock_guard<std::mutex> lock(DefinitionsLock);
  name = ZR_TString();
  try {
    ZR_TString own;
    GetServerConfiguration(own);
    if (own == ZR_TString("RunAsMaster")) {
      name = HostName();
      return;
    }
    // The first host, in HostsTree's order, whose entry has ServerConfiguration "RunAsMaster" is
    // the master; with none, or after any std::exception, the name stays empty.
    for (const auto& [host, value] : HostsTree) {
      const ZR_TTree* entry = value.DynamicCast<ZR_TTree>();
      const ZR_TAny* role = entry ? entry->Find(ZR_TString("ServerConfiguration")) : nullptr;
      if (role != nullptr && *role == ZR_TAny(ZR_TString("RunAsMaster"))) {
        name = host;
        return;
      }
    }
  } catch (const std::exception&) {
    name = ZR_TString();
  }
}

ZR_TString ZRM_TDaemon::GetCommandLine(const ZR_TString& name, ZR_TList& path,
                                       ZR_TString& workingDirectory, ZR_TString& masterHost,
                                       ZR_TArray& environment) {
  CFSServerInfo server = GetServerInfo(name);
  CFSProgramInfo program;
  if (!server.Program.Empty()) program = GetProgramInfo(server.Program);
  MasterServerName(masterHost);

  ZR_TString configuration;
  GetServerConfiguration(configuration);
  // An empty current configuration allows every server; otherwise the server must list that
  // configuration.
  if (!configuration.Empty() && !server.Configurations.Contains(ZR_TAny(configuration))) {
    ZR_THROW(ZRM_EWrongConfiguration(
        ZR_TString::Format("Not allowed to run '%s' in the current configuration", name.c_str()),
        ZR_TAny(configuration)));
  }
  path = server.Path;
  workingDirectory = server.WorkingDirectory;
  environment = server.Environment;

  // A program takes precedence over a literal command line; the literal one is used only when no
  // program is named.
  if (!server.Program.Empty()) {
    CommandLineContext context;
    {
      ZR_TLockGuard lock(DaemonLock);
      context.programDirectory = ProgramDirectory;
    }
    // The options callback holds name by reference, so it is valid only while ExpandCommandLine
    // runs.
    context.options = [this, &name] { return GetCommandLineOptions(name); };
    context.expandRoots = [this](const ZR_TString& text) { return ExpandRoots(text); };
    context.fileExists = [](const ZR_TString& file) {
      // The error_code overload makes a missing or unreadable path give false instead of throwing.
      std::error_code ignored;
      return std::filesystem::is_regular_file(file.str(), ignored);
    };
    context.log = [this](const ZR_TString& line) { DBG_Type(line); };
    return ExpandCommandLine(name, path, workingDirectory, server, program, context);
  }
  if (!server.CommandLine.Empty()) return server.CommandLine;
  ZR_THROW(ZRM_ENoServerImplementation(
      ZR_TString("No valid program or command line associated with this server"), ZR_TAny(name)));
}

void ZRM_TDaemon::SetConfigServerExecutable(const ZR_TString& path) {
  ZR_TLockGuard lock(DaemonLock);
  ConfigServerExecutable = path;
}

void ZRM_TDaemon::SetProgramPath(const ZR_TString& path) {
  ZR_TLockGuard lock(DaemonLock);
  ProgramPath = path;
}

void ZRM_TDaemon::ServersExe(ZR_TList& list, const ZR_TString& filter, bool& withTaskServers) {
  // The set removes duplicate names and keeps them sorted, which fixes the order of the list.
  std::set<ZR_TString> names;
  for (const auto& [name, value] : ExpandFromConfigServer(ZR_TString("Servers/VARA/Servers/"))) {
    names.insert(name);
  }
  // Without task servers, any server named as the localhost server of a task instance is dropped.
  if (!withTaskServers) {
    ZR_TAny tasks = ConfigServerClient()->RPC("Expand", ZR_TString("Tasks/Instances/"));
    if (const auto* tree = tasks.DynamicCast<ZR_TTree>()) {
      for (const auto& [task, value] : *tree) {
        const ZR_TTree* instance = value.DynamicCast<ZR_TTree>();
        const ZR_TAny* server = instance ? instance->FindPath("Hosts/@localhost/Server") : nullptr;
        if (const auto* text = server ? server->DynamicCast<ZR_TString>() : nullptr) {
          names.erase(*text);
        }
      }
    }
  }

  ZR_TLockGuard lock(DaemonLock);
  // The filter "*" selects every server; any other filter must equal a name exactly.
  bool all = filter == ZR_TString("*");
  for (const auto& name : names) {
    if (!all && !(filter == name)) continue;
    ZR_TList path;
    ZR_TString workingDirectory, host;
    ZR_TArray environment;
    ZR_TString executable =
        ExecutableOf(GetCommandLine(name, path, workingDirectory, host, environment));
    if (executable.Empty()) continue;  // an opening quote without its closing one
    // A bare program name is taken as relative to ProgramDirectory: "srv" becomes ProgramDirectory
    // + "/srv".
    if (executable.Find('/') < 0) executable = ProgramDirectory + "/" + executable;
    ZR_TDict item;
    item.Set("CommandLine", ZR_TAny(executable));
    item.Set("Server", ZR_TAny(name));
    item.Set("Host", ZR_TAny(host));
    list.Add(ZR_TAny(std::move(item)));
  }
  // These entries for the daemon's own programs carry no Host field and come after the listed
  // servers.
  auto own = [&list](const ZR_TString& commandLine, const ZR_TString& server) {
    ZR_TDict item;
    item.Set("CommandLine", ZR_TAny(commandLine));
    item.Set("Server", ZR_TAny(server));
    list.Add(ZR_TAny(std::move(item)));
  };
  if (all || filter == ConfigServerName) own(ConfigServerExecutable, ConfigServerName);
  if (all || filter == ZR_TString("VARA")) own(ProgramPath, ZR_TString("VARA"));
}
