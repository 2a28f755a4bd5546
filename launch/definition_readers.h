// The list readers: every program, server and command-line options definition of the
// configuration server, read in one "Expand" each when the supervisor (re)loads the
// configuration. They log what they do through the daemon's log.
#pragma once

#include <map>

#include "launch/definitions.h"
#include "types/zr_log.h"
#include "types/zrm_client.h"

/// Each reader empties `map`, then fills it from the configuration server behind
/// `client`, and never throws. A child that cannot be parsed is logged and left out.
/// Returns false when the list itself could not be read (the call or the walk failed,
/// logged); `map` then holds what was read before the failure.
bool ReadServerInfos(ZRM_TClient& client, ZR_ILog& log, std::map<ZR_TString, CFSServerInfo>& map);
bool ReadProgramInfos(ZRM_TClient& client, ZR_ILog& log, std::map<ZR_TString, CFSProgramInfo>& map);
bool ReadCommandLineOptions(ZRM_TClient& client, ZR_ILog& log,
                            std::map<ZR_TString, CommandLineOptions>& map);
