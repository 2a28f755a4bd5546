#include "cfs/definitions_loader.h"

#include "daemon/zrm_tdaemon.h"
#include "launch/definition_readers.h"

namespace cfs {
namespace {

/// "Expand" of `path` as a T, logged as the daemon logs the reading of `title`; a failure
/// is logged and gives an empty T.
template <class T>
T ReadPart(ZRM_TClient& client, ZRM_TDaemon& daemon, const char* logLine, const char* path,
           const char* title) {
  daemon.DBG_Type(logLine);
  try {
    return client.RPC("Expand", ZR_TString(path)).As<T>();
  } catch (const ZR_EException& e) {
    daemon.DBG_Type(
        (ZR_TString("Failed to read ") + path + " from CFS\n" + e.PrintString() + "\n").c_str());
  } catch (...) {
    daemon.DBG_Type(
        (ZR_TString("Problem while reading the \"") + title + "\" config server info").c_str());
  }
  return T();
}

}  // namespace

LoadResult LoadDefinitions(ZRM_TClient& client, ZRM_TDaemon& daemon) {
  std::map<ZR_TString, CFSServerInfo> servers;
  if (!ReadServerInfos(client, daemon, servers)) return LoadResult::ReadFailed;
  if (servers.empty()) {
    daemon.DBG_Type("FATAL: NO SERVER INFO");
    return LoadResult::NoServerInfo;
  }
  std::map<ZR_TString, CFSProgramInfo> programs;
  if (!ReadProgramInfos(client, daemon, programs)) return LoadResult::ReadFailed;
  if (programs.empty()) {
    daemon.DBG_Type("FATAL: NO PROGRAM INFO");
    return LoadResult::NoProgramInfo;
  }
  std::map<ZR_TString, CommandLineOptions> options;
  if (!ReadCommandLineOptions(client, daemon, options)) return LoadResult::ReadFailed;
  for (const auto& [name, info] : servers) options.try_emplace(name);

  ZR_TTree hosts =
      ReadPart<ZR_TTree>(client, daemon, "Retrieving the \"Hosts\" list from the config server",
                         "Servers/VARA/Hosts/", "Hosts");
  // Read as the configuration server holds it; the host's role is applied elsewhere.
  ReadPart<ZR_TString>(client, daemon,
                       "Retrieving the \"CurrentConfiguration\" from the config server",
                       "/Servers/VARA/CurrentConfiguration/", "CurrentConfiguration");
  daemon.InstallDefinitions(servers, programs, options, hosts);
  return LoadResult::Loaded;
}

}  // namespace cfs
