// `varactl log`: the daemon's log stream, as an output listener receives it.
#pragma once

#include <string>

namespace varactl {

/// Listens on a free port, asks the daemon at host:port ("MakeConnectionWith", mode 1) to
/// connect back, and copies every block it sends to standard output until SIGINT or
/// SIGTERM: 0 then. 1 when the daemon does not connect back or closes the stream. A
/// failure to reach the daemon throws ZR_ESocketException, an error reply its own class.
/// `timeoutSeconds` bounds the request (-1: no limit). REQUIRES: no thread started yet.
int TailLog(const std::string& host, unsigned short port, int timeoutSeconds);

}  // namespace varactl
