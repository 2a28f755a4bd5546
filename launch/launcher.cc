/*
 * Builds and starts the servers the daemon is asked for. GetCommandLine() merges a server's
 * definition with its program's, checks the current role and finds the master host. PlanStart()
 * turns that into a StartPlan with argv, an environment block and a working directory, and reads
 * no daemon state beyond the settings copied under settings_lock_. Start() only spawns the plan
 * into job_ and raises its priority. ServersExe() reuses GetCommandLine() to list each server's
 * executable. The setters fill settings_lock_'s fields, which the other methods read as copies.
 */
#include "launch/launcher.h"

#include <filesystem>
#include <set>

#include "errors/zrm_errors.h"
#include "launch/command_line.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "types/zr_socket.h"

namespace launch {
namespace {

// The first word of a command line, or the text between its opening quote and the next quote; for
// "/opt/fs/fileserver -x" it gives "/opt/fs/fileserver".
ZR_TString ExecutableOf(const ZR_TString& commandLine) {
  if (commandLine.StartsWith(ZR_TString("\""))) {
    int close = commandLine.Find('"', 1);
    // A quote that is never closed gives an empty name, which ServersExe skips.
    return close < 0 ? ZR_TString() : commandLine.Substring(1, close - 1);
  }
  int space = commandLine.Find(' ');
  return space < 0 ? commandLine : commandLine.Substring(0, space);
}

// The one server name that gets the LOCALNAME_CACHE_TIMEOUT variable, both in the planned block
// and in the daemon's own environment.
const ZR_TString kFileServer("FileServer");

}  // namespace

// The host name is read once here, and roots_ shares source_, finding its directories on the first
// expansion rather than at construction.
Launcher::Launcher(Definitions& definitions, ConfigSource& source, ZR_ILog& log,
                   std::function<ZR_TString()> currentRole)
    : definitions_(definitions),
      source_(source),
      log_(log),
      current_role_(std::move(currentRole)),
      host_name_(ZR_TSocket::HostName(false)),
      roots_(source) {}

// Each setting is written and read under settings_lock_, and readers take a copy rather than a
// reference to the field.
void Launcher::SetProgramDirectory(const ZR_TString& directory) {
  ZR_TMutexLock lock(settings_lock_);
  program_directory_ = directory;
}

void Launcher::SetProgramPath(const ZR_TString& path) {
  ZR_TMutexLock lock(settings_lock_);
  program_path_ = path;
}

void Launcher::SetConfigServerExecutable(const ZR_TString& path) {
  ZR_TMutexLock lock(settings_lock_);
  config_server_executable_ = path;
}

ZR_TString Launcher::ProgramDirectory() {
  ZR_TMutexLock lock(settings_lock_);
  return program_directory_;
}

// The master host is worked out before the role check, so masterHost is written even when the
// check throws.
ZR_TString Launcher::GetCommandLine(const ZR_TString& name, ZR_TList& path,
                                    ZR_TString& workingDirectory, ZR_TString& masterHost,
                                    ZR_TArray& environment) {
  CFSServerInfo server = definitions_.GetServerInfo(name);
  CFSProgramInfo program;
  if (!server.Program.Empty()) program = definitions_.GetProgramInfo(server.Program);
  ZR_TString configuration = current_role_();
  masterHost = definitions_.MasterServerName(configuration, host_name_);

  // An empty role lets any server run; a set role must appear in the server's Configurations, so a
  // server that lists none is refused under every role.
  if (!configuration.Empty() && !server.Configurations.Contains(ZR_TAny(configuration))) {
    ZR_THROW(ZRM_EWrongConfiguration(
        ZR_TString::Format("Not allowed to run '%s' in the current configuration", name.c_str()),
        ZR_TAny(configuration)));
  }
  // The server's own path, directory and environment are copied before expansion;
  // ExpandCommandLine gets path and workingDirectory by reference.
  path = server.Path;
  workingDirectory = server.WorkingDirectory;
  environment = server.Environment;

  if (!server.Program.Empty()) {
    CommandLineContext context;
    context.programDirectory = ProgramDirectory();
    // `name` is captured by reference, so the context must not outlive this call.
    context.options = [this, &name] { return definitions_.GetCommandLineOptions(name); };
    context.expandRoots = [this](const ZR_TString& text) { return roots_.Expand(text); };
    // The error_code overload makes a missing or unreadable file answer false instead of throwing.
    context.fileExists = [](const ZR_TString& file) {
      std::error_code ignored;
      return std::filesystem::is_regular_file(file.str(), ignored);
    };
    context.log = [this](const ZR_TString& line) { log_.Log(line); };
    return ExpandCommandLine(name, path, workingDirectory, server, program, context);
  }
  // A program wins over a command line; a bare command line is returned as written, with no roots
  // or placeholders replaced.
  if (!server.CommandLine.Empty()) return server.CommandLine;
  ZR_THROW(ZRM_ENoServerImplementation(
      ZR_TString("No valid program or command line associated with this server"), ZR_TAny(name)));
}

StartPlan Launcher::PlanStart(uint32_t request, const ZR_TString& name, uint16_t instance,
                              int32_t priority) {
  log_.Log(6, ZR_TString::Format("Get command line for %s:%u (prio = %d)", name.c_str(), instance,
                                 priority));
  StartPlan plan;
  plan.name = name;
  ZR_TList path;
  ZR_TString workingDirectory;
  ZR_TArray environment;
  plan.commandLine = GetCommandLine(name, path, workingDirectory, plan.masterHost, environment);
  log_.Log(3, ZR_TString::Format("Master server \"%s\"", plan.masterHost.c_str()));
  log_.Log(1, ZR_TString::Format("Command line for %s:%u is \"%s\"", name.c_str(), instance,
                                 plan.commandLine.c_str()));

  // The server gets the daemon's variables with its search path after the daemon's own,
  // and the master host as ZR_SERVER.
  std::vector<std::string>& block = plan.spawn.environment;
  // The block starts as the daemon's whole environment; later steps change or append entries in
  // it.
  block = platform::EnvironmentBlock();
  if (!path.IsEmpty()) {
    try {
      std::string searchPath = platform::GetEnv("PATH").value_or("");
      for (const auto& element : path) {
        searchPath += ":" + element.As<ZR_TURL>().LocalName().str();
      }
      log_.Log(1, ZR_TString::Format("Setting Path \"%s\"", searchPath.c_str()));
      platform::SetInBlock(block, "PATH", searchPath);
    } catch (const ZR_EException& e) {
      log_.Log(ZR_TString("WARNING: Illegal path setup for server ") + name + "\n" +
               e.PrintString() + "\n");
    }
  }
  platform::SetInBlock(block, "ZR_SERVER", plan.masterHost.str());
  if (environment.Size() != 0) {
    // The server's own variables follow (an entry that is not text is skipped).
    for (const auto& variable : environment.Elements()) {
      if (const auto* text = variable.DynamicCast<ZR_TString>()) {
        // Expanding the roots may throw ZRM_EServerCouldNotStart out of PlanStart.
        block.push_back(roots_.Expand(*text).str());
      }
    }
  } else if (name == kFileServer) {
    platform::SetInBlock(block, "LOCALNAME_CACHE_TIMEOUT", "2000");
  }

  // Quoted parts stay one argument: "/opt/srv/bin/srv" --name P "a b" gives four elements.
  plan.spawn.argv = platform::SplitCommandLine(plan.commandLine.str());
  if (!workingDirectory.Empty()) {
    log_.Log(1, ZR_TString::Format("Server Current Directory forced to \"%s\"",
                                   workingDirectory.c_str()));
    plan.spawn.workingDirectory = workingDirectory.str();
  } else {
    plan.spawn.workingDirectory = ProgramDirectory().str();
  }
  return plan;
}

int Launcher::Start(const StartPlan& plan) {
  // The daemon keeps the last master host in its own environment, and the file server's
  // cache setting from its first start on, for the processes it starts later.
  platform::SetEnv("ZR_SERVER", plan.masterHost.str());
  if (plan.name == kFileServer) platform::SetEnv("LOCALNAME_CACHE_TIMEOUT", "2000");
  int pid = 0;
  std::string reason;
  if (job_.Start(plan.spawn, pid, nullptr, &reason) != 0) {
    // The message names the program and why the system would not run it; the data keeps
    // the whole command line.
    const std::string& program = plan.spawn.argv.empty() ? std::string() : plan.spawn.argv[0];
    ZR_THROW(ZRM_EServerStartFailed(ZR_TString(program + ": " + reason),
                                    ZR_TAny(plan.commandLine)));
  }
  // The priority class is set only after the job has started the process.
  platform::SetStartedPriorityClass(static_cast<unsigned>(pid), platform::PriorityClass::High);
  return pid;
}

void Launcher::ServersExe(ZR_TList& list, const ZR_TString& filter, bool withTaskServers,
                          const ZR_TString& configServerName) {
  std::set<ZR_TString> names;
  // A set keeps the server names sorted and without duplicates.
  for (const auto& [name, value] : source_.Expand(ZR_TString("Servers/VARA/Servers/"))) {
    names.insert(name);
  }
  if (!withTaskServers) {
    ZR_TAny tasks = source_.Call("Expand", ZR_TString("Tasks/Instances/"));
    // Instances that are not trees, or whose localhost server is missing or not text, remove
    // nothing.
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

  ZR_TString programDirectory = ProgramDirectory();
  bool all = filter == ZR_TString("*");
  for (const auto& name : names) {
    if (!all && !(filter == name)) continue;
    ZR_TList path;
    ZR_TString workingDirectory, host;
    ZR_TArray environment;
    ZR_TString executable =
        ExecutableOf(GetCommandLine(name, path, workingDirectory, host, environment));
    if (executable.Empty()) continue;  // an opening quote without its closing one
    // A bare name is taken to be beside the daemon: "srv" with directory "/opt/vara/bin" becomes
    // "/opt/vara/bin/srv".
    if (executable.Find('/') < 0) executable = programDirectory + "/" + executable;
    ZR_TDict item;
    item.Set("CommandLine", ZR_TAny(executable));
    item.Set("Server", ZR_TAny(name));
    item.Set("Host", ZR_TAny(host));
    list.Add(ZR_TAny(std::move(item)));
  }
  // These entries have no "Host" key, unlike the defined servers' entries.
  auto own = [&list](const ZR_TString& commandLine, const ZR_TString& server) {
    ZR_TDict item;
    item.Set("CommandLine", ZR_TAny(commandLine));
    item.Set("Server", ZR_TAny(server));
    list.Add(ZR_TAny(std::move(item)));
  };
  ZR_TString configServerExecutable, programPath;
  {
    // Both values are copied under one lock so they come from the same settings.
    ZR_TMutexLock lock(settings_lock_);
    configServerExecutable = config_server_executable_;
    programPath = program_path_;
  }
  // These two are added after the defined servers whenever the filter names them, even if no
  // defined server matched.
  if (all || filter == configServerName) own(configServerExecutable, configServerName);
  if (all || filter == ZR_TString("VARA")) own(programPath, ZR_TString("VARA"));
}

}  // namespace launch
