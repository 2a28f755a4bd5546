// `varactl status`: the daemon's state and its servers, as a table for people or as JSON
// for scripts.
#pragma once

#include <string>

namespace varactl {

/// Asks the daemon at host:port for its role, readiness, configuration server, log
/// listeners and servers (with what it did for each) and prints them. A failure to reach
/// the daemon throws ZR_ESocketException, an error reply its own class. Returns 0.
int ShowStatus(const std::string& host, unsigned short port, int timeoutSeconds, bool json);

}  // namespace varactl
