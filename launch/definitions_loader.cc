#include "launch/definitions_loader.h"

#include "launch/definition_readers.h"

namespace launch {
namespace {

/// "Expand" of `path` as a T, logged as the reading of `title`; a failure is logged and
/// gives an empty T.
template <class T>
T ReadPart(ZRM_TClient& client, ZR_ILog& log, const char* logLine, const char* path,
           const char* title) {
  log.Log(ZR_TString(logLine));
  try {
    return client.RPC("Expand", ZR_TString(path)).As<T>();
  } catch (const ZR_EException& e) {
    log.Log(ZR_TString("Failed to read ") + path + " from CFS\n" + e.PrintString() + "\n");
  } catch (...) {
    log.Log(ZR_TString("Problem while reading the \"") + title + "\" config server info");
  }
  return T();
}

}  // namespace

LoadResult LoadDefinitions(ZRM_TClient& client, Definitions& definitions, ZR_ILog& log) {
  std::map<ZR_TString, CFSServerInfo> servers;
  if (!ReadServerInfos(client, log, servers)) return LoadResult::ReadFailed;
  if (servers.empty()) {
    log.Log(ZR_TString("FATAL: NO SERVER INFO"));
    return LoadResult::NoServerInfo;
  }
  std::map<ZR_TString, CFSProgramInfo> programs;
  if (!ReadProgramInfos(client, log, programs)) return LoadResult::ReadFailed;
  if (programs.empty()) {
    log.Log(ZR_TString("FATAL: NO PROGRAM INFO"));
    return LoadResult::NoProgramInfo;
  }
  std::map<ZR_TString, CommandLineOptions> options;
  if (!ReadCommandLineOptions(client, log, options)) return LoadResult::ReadFailed;
  for (const auto& [name, info] : servers) options.try_emplace(name);

  ZR_TTree hosts =
      ReadPart<ZR_TTree>(client, log, "Retrieving the \"Hosts\" list from the config server",
                         "Servers/VARA/Hosts/", "Hosts");
  // Read as the configuration server holds it; the host's role is applied elsewhere.
  ReadPart<ZR_TString>(client, log,
                       "Retrieving the \"CurrentConfiguration\" from the config server",
                       "/Servers/VARA/CurrentConfiguration/", "CurrentConfiguration");
  const size_t serverCount = servers.size(), programCount = programs.size();
  definitions.Install(servers, programs, options, hosts);
  log.Log(ZR_TString::Format("Loaded the definitions of %zu servers and %zu programs",
                             serverCount, programCount));
  return LoadResult::Loaded;
}

}  // namespace launch
