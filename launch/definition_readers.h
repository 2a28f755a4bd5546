// The list readers: every program, server and command-line options definition of the
// configuration server, each the reply to one "Expand" of its path, sent when the
// supervisor (re)loads the configuration. They log what they do through the daemon's log.
#pragma once

#include <map>

#include "launch/definitions.h"
#include "types/zr_log.h"
#include "types/zrm_client.h"

/// The paths each list is expanded from.
inline constexpr char kServerInfoPath[] = "Servers/VARA/Servers/";
inline constexpr char kProgramInfoPath[] = "Servers/VARA/Programs/";
inline constexpr char kCommandLineOptionsPath[] = "Resources/Servers/";

/// Each reader empties `map`, then fills it from `expanded`, the reply to "Expand" of its
/// path, and never throws. A child that cannot be parsed is logged and left out.
/// Returns false when the list itself could not be read (the call or the walk failed,
/// logged); `map` then holds what was read before the failure.
bool ReadServerInfos(const ZRM_TReply& expanded, ZR_ILog& log,
                     std::map<ZR_TString, CFSServerInfo>& map);
bool ReadProgramInfos(const ZRM_TReply& expanded, ZR_ILog& log,
                      std::map<ZR_TString, CFSProgramInfo>& map);
bool ReadCommandLineOptions(const ZRM_TReply& expanded, ZR_ILog& log,
                            std::map<ZR_TString, CommandLineOptions>& map);
