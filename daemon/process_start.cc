// Starting the process of a server that a location request found missing: its command
// line, search path, environment and working directory, in the daemon's job.
#include "daemon/zrm_errors.h"
#include "daemon/zrm_tdaemon.h"
#include "platform/environment.h"

namespace {

// Changes PATH in the daemon's own environment; the path setup below and the restore guard both go
// through here.
void SetSearchPath(const std::string& value) { platform::SetEnv("PATH", value); }

}  // namespace

void ZRM_TDaemon::StartServerProcess(uint32_t requestNumber, const ZR_TString& name,
                                     uint16_t instance, ZRM_TServerInfo& entry) {
  DBG_Type(6, ZR_TString::Format("Get command line for %s:%u (prio = %d)", name.c_str(), instance,
                                 entry.Priority).c_str());
  ZR_TList path;
  ZR_TString workingDirectory, masterHost;
  ZR_TArray environment;
  ZR_TString commandLine;
  {
    // Reading definitions may wait for the configuration server: not under DaemonLock.
    unsigned held = DaemonLock.ReleaseAll();
    // When GetCommandLine throws, the lock is taken again before the rethrow, so the caller always
    // gets DaemonLock back at the count it held.
    try {
      commandLine = GetCommandLine(name, path, workingDirectory, masterHost, environment);
    } catch (...) {
      DaemonLock.Retake(held);
      throw;
    }
    DaemonLock.Retake(held);
  }
  DBG_Type(3, ZR_TString::Format("Master server \"%s\"", masterHost.c_str()).c_str());
  DBG_Type(1, ZR_TString::Format("Command line for %s:%u is \"%s\"", name.c_str(), instance,
                                 commandLine.c_str()).c_str());

  // The PATH seen first is kept for the daemon's lifetime, so each server's elements are added to
  // that original and not to a PATH already extended for an earlier server.
  if (!SearchPathSaved) {
    SavedSearchPath = platform::GetEnv("PATH").value_or("");
    SearchPathSaved = true;
  }
  // Sets PATH back to the saved value however the function leaves, by return or by throw, so one
  // server's additions do not stay in the daemon's environment.
  struct RestorePath {
    const std::string& saved;
    ~RestorePath() { SetSearchPath(saved); }
  } restore{SavedSearchPath};

  // Each element is read as a URL and its local name is added after a ':'; for example, a saved
  // "/usr/bin" and one element for /opt/a give "/usr/bin:/opt/a". When an element does not
  // convert, the warning is logged and PATH keeps its value.
  if (!path.IsEmpty()) {
    try {
      std::string working = SavedSearchPath;
      for (const auto& element : path) {
        working += ":" + element.As<ZR_TURL>().LocalName().str();
      }
      DBG_Type(1, ZR_TString::Format("Setting Path \"%s\"", working.c_str()).c_str());
      SetSearchPath(working);
    } catch (const ZR_EException& e) {
      DBG_Type(ZR_TString("WARNING: Illegal path setup for server ") + name + "\n" +
               e.PrintString() + "\n");
    }
  }
  // This is set before either environment block is taken, so both blocks hold it, and the restore
  // guard does not undo it.
  platform::SetEnv("ZR_SERVER", masterHost.str());

  platform::SpawnRequest request;
  request.argv = platform::SplitCommandLine(commandLine.str());
  bool ownEnvironment = environment.Size() != 0;
  if (ownEnvironment) {
    // The daemon's variables, then the server's own (an entry that is not text is skipped);
    // taken before the file server's cache setting below, which it therefore lacks.
    request.environment = platform::EnvironmentBlock();
    for (const auto& variable : environment.Elements()) {
      if (const auto* text = variable.DynamicCast<ZR_TString>()) {
        request.environment.push_back(ExpandRoots(*text).str());
      }
    }
  }
  if (name == ZR_TString("FileServer")) platform::SetEnv("LOCALNAME_CACHE_TIMEOUT", "2000");
  // A server without its own variables gets the daemon's environment as it is now, with the PATH,
  // ZR_SERVER and cache setting made above.
  if (!ownEnvironment) request.environment = platform::EnvironmentBlock();

  if (!workingDirectory.Empty()) {
    DBG_Type(1, ZR_TString::Format("Server Current Directory forced to \"%s\"",
                                   workingDirectory.c_str()).c_str());
    request.workingDirectory = workingDirectory.str();
  } else {
    request.workingDirectory = ProgramDirectory.str();
  }

  int pid = 0;
  // A nonzero result throws with the command line attached, and entry.PID is then left as it was.
  if (Job_.Start(request, pid) != 0) {
    ZR_THROW(ZRM_EServerStartFailed(ZR_TString(), ZR_TAny(commandLine)));
  }
  // The pid is stored as a uint32_t, the form that PidNumber and the PID comparisons in
  // registration read.
  platform::SetPriorityClass(static_cast<unsigned>(pid), platform::PriorityClass::High);
  entry.PID = ZR_TAny(static_cast<uint32_t>(pid));
  DBG_Type(1, ZR_TString::Format("Location request (%u): Started process for \"%s:%u\"; process id: %d",
                                 requestNumber, name.c_str(), instance, pid).c_str());
}
