#include "launch/definition_readers.h"

namespace {

/// What one list reader reads and how it names it in the log.
struct List {
  const char* title;  ///< the list's name in the log lines
  const char* path;   ///< the path given to "Expand"
};

void WarnThroughLog(void* log, const std::string& line) {
  static_cast<ZR_ILog*>(log)->Log(ZR_TString(line));
}

/// Walks `list` as `expanded` holds it and hands each child (key, value) to `take`, which
/// reports and swallows the failures of one child. Reports a failure of the call or the
/// walk and returns false.
template <class Take>
bool ReadList(const ZRM_TReply& expanded, ZR_ILog& log, const List& list, Take take) {
  log.Log(ZR_TString("Retrieving the \"") + list.title + "\" list from the config server");
  try {
    for (const auto& [key, value] : expanded.Value().As<ZR_TTree>()) take(key, value);
    return true;
  } catch (const ZR_EException& e) {
    log.Log(ZR_TString("Failed to read ") + list.path + " from CFS\n" + e.PrintString() + "\n");
  } catch (...) {
    log.Log(ZR_TString("Problem while reading the \"") + list.title + "\" config server info");
  }
  return false;
}

/// Reads the program or server list: each child parsed with `parse`; a child that fails
/// is logged with `kind` ("ProgramInfo", "ServerInfo") and skipped.
template <class Info, class Parse>
bool ReadDefinitions(const ZRM_TReply& expanded, ZR_ILog& log, const List& list, const char* kind,
                     std::map<ZR_TString, Info>& map, Parse parse) {
  map.clear();
  return ReadList(expanded, log, list, [&](const ZR_TString& key, const ZR_TAny& value) {
    ZR_TString failure;
    try {
      map[key] = parse(value.As<ZR_TTree>());
      return;
    } catch (const ZR_EException& e) {
      failure = e.PrintString() + "\n";
    } catch (...) {
    }
    log.Log(ZR_TString("Failed to parse CFS ") + kind + " for " + key + "\n" + value.PrintString() +
            "\n" + failure);
  });
}

}  // namespace

bool ReadServerInfos(const ZRM_TReply& expanded, ZR_ILog& log,
                     std::map<ZR_TString, CFSServerInfo>& map) {
  return ReadDefinitions(expanded, log, {"Servers", kServerInfoPath}, "ServerInfo", map,
                         ParseServerInfo);
}

bool ReadProgramInfos(const ZRM_TReply& expanded, ZR_ILog& log,
                      std::map<ZR_TString, CFSProgramInfo>& map) {
  return ReadDefinitions(expanded, log, {"Programs", kProgramInfoPath}, "ProgramInfo", map,
                         ParseProgramInfo);
}

bool ReadCommandLineOptions(const ZRM_TReply& expanded, ZR_ILog& log,
                            std::map<ZR_TString, CommandLineOptions>& map) {
  map.clear();
  const List list{"Resources/Servers", kCommandLineOptionsPath};
  return ReadList(expanded, log, list, [&](const ZR_TString& name, const ZR_TAny& value) {
    try {
      ParseCommandLineOptions(value.As<ZR_TTree>(), map[name], WarnThroughLog, &log);
      return;
    } catch (const ZR_EException& e) {
      log.Log(ZR_TString("Failed to get command line options for server '") + name + "'\n" +
              e.PrintString() + "\n");
    } catch (const std::exception& e) {
      log.Log(ZR_TString("Failed to get command line options for server '") + name + "'\n" +
              e.what() + "\n");
    }
  });
}
