#include "launch/definitions_loader.h"

#include <exception>
#include <vector>

#include "launch/definition_readers.h"

namespace launch {
namespace {

constexpr char kHostsPath[] = "Servers/VARA/Hosts/";
constexpr char kCurrentConfigurationPath[] = "/Servers/VARA/CurrentConfiguration/";

/// The replies to "Expand" of each of `paths`, asked for together: one round trip to the
/// configuration server instead of one per path. A connection that breaks fails each.
std::vector<ZRM_TReply> ExpandAll(ZRM_TClient& client, const std::vector<const char*>& paths) {
  std::vector<ZR_TDict> requests;
  for (const char* path : paths) {
    requests.push_back(ZRM_TClient::Request("Expand", ZR_TString(path)));
  }
  try {
    return client.CallAll(requests);
  } catch (...) {
    return std::vector<ZRM_TReply>(paths.size(), ZRM_TReply(std::current_exception()));
  }
}

/// `expanded` as a T, logged as the reading of `title` from `path`; a failure is logged
/// and gives an empty T.
template <class T>
T ReadPart(const ZRM_TReply& expanded, ZR_ILog& log, const char* logLine, const char* path,
           const char* title) {
  log.Log(ZR_TString(logLine));
  try {
    return expanded.Value().As<T>();
  } catch (const ZR_EException& e) {
    log.Log(ZR_TString("Failed to read ") + path + " from CFS\n" + e.PrintString() + "\n");
  } catch (...) {
    log.Log(ZR_TString("Problem while reading the \"") + title + "\" config server info");
  }
  return T();
}

}  // namespace

LoadResult LoadDefinitions(ZRM_TClient& client, Definitions& definitions, ZR_ILog& log) {
  const std::vector<ZRM_TReply> expanded =
      ExpandAll(client, {kServerInfoPath, kProgramInfoPath, kCommandLineOptionsPath, kHostsPath,
                         kCurrentConfigurationPath});
  std::map<ZR_TString, CFSServerInfo> servers;
  if (!ReadServerInfos(expanded[0], log, servers)) return LoadResult::ReadFailed;
  if (servers.empty()) {
    log.Log(ZR_TString("FATAL: NO SERVER INFO"));
    return LoadResult::NoServerInfo;
  }
  std::map<ZR_TString, CFSProgramInfo> programs;
  if (!ReadProgramInfos(expanded[1], log, programs)) return LoadResult::ReadFailed;
  if (programs.empty()) {
    log.Log(ZR_TString("FATAL: NO PROGRAM INFO"));
    return LoadResult::NoProgramInfo;
  }
  std::map<ZR_TString, CommandLineOptions> options;
  if (!ReadCommandLineOptions(expanded[2], log, options)) return LoadResult::ReadFailed;
  for (const auto& [name, info] : servers) options.try_emplace(name);

  ZR_TTree hosts =
      ReadPart<ZR_TTree>(expanded[3], log, "Retrieving the \"Hosts\" list from the config server",
                         kHostsPath, "Hosts");
  // Read as the configuration server holds it; the host's role is applied elsewhere.
  ReadPart<ZR_TString>(expanded[4], log,
                       "Retrieving the \"CurrentConfiguration\" from the config server",
                       kCurrentConfigurationPath, "CurrentConfiguration");
  const size_t serverCount = servers.size(), programCount = programs.size();
  definitions.Install(servers, programs, options, hosts);
  log.Log(ZR_TString::Format("Loaded the definitions of %zu servers and %zu programs",
                             serverCount, programCount));
  return LoadResult::Loaded;
}

}  // namespace launch
