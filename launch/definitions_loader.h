// Loading the daemon's definitions from the configuration server: the server, program
// and command-line options lists, the hosts tree and the current configuration.
#pragma once

#include "launch/definition_tables.h"
#include "types/zr_log.h"
#include "types/zrm_client.h"

namespace launch {

enum class LoadResult {
  Loaded,         ///< installed in the tables
  NoServerInfo,   ///< the server list is empty: nothing installed (logged as fatal)
  NoProgramInfo,  ///< the program list is empty: nothing installed (logged as fatal)
  ReadFailed,     ///< a list could not be read: nothing installed; worth another try
};

/// Reads everything through `client` and installs it in `definitions` at once, logging
/// what it does to `log`: a line as each part is read, and once installed "Loaded the
/// definitions of N servers and M programs". A failure to read the hosts or the current configuration is
/// logged and leaves that part empty. Throws only what installing throws.
LoadResult LoadDefinitions(ZRM_TClient& client, Definitions& definitions, ZR_ILog& log);

}  // namespace launch
