// vara-echo: a sample middleware server (see echo_server.h for what it answers).
//
//   vara-echo --name NAME [--instance N]
//
// Exit codes: 0 after a stop, 1 when it cannot register, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "echo_server.h"
#include "platform/service_control.h"

namespace {

constexpr char kUsage[] =
    "usage: vara-echo --name NAME [--instance N]\n"
    "  Registers with the daemon of this host (port $VARA_PORT, else 8088) as NAME, with\n"
    "  instance N (default: the lowest free one), and answers Ping, Echo, Stop,\n"
    "  Reconfigure and Broadcast. Prints \"NAME:INSTANCE listening on port PORT\" first,\n"
    "  then each command from the daemon, each Reconfigure and each Broadcast event as\n"
    "  one line; ends on SHUTDOWN, Stop, SIGTERM.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "vara-echo: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any thread starts, as RunEchoServer requires.
  platform::BlockControlSignals();
  std::string name;
  long instance = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given as the last argument has no value and falls through to the usage error, so
    // "vara-echo --name" alone exits with 2.
    bool hasValue = i + 1 < argc;
    if (arg == "--name" && hasValue) {
      name = argv[++i];
    } else if (arg == "--instance" && hasValue) {
      char* end = nullptr;
      instance = std::strtol(argv[++i], &end, 10);
      // Rejects trailing text such as "12x", an empty or non-numeric value (end stays at its
      // start), and anything outside 0–65535, so the cast below cannot wrap; 0 asks the daemon for
      // any instance.
      if (*end != '\0' || end == argv[i] || instance < 0 || instance > 65535) {
        return Usage(std::string("bad instance number ") + argv[i]);
      }
    } else {
      return Usage("unknown option or missing value: " + arg);
    }
  }
  // A repeated option keeps its last value, and a missing name is caught only after every argument
  // has been read.
  if (name.empty()) return Usage("--name is required");
  return RunEchoServer(ZR_TString(name), static_cast<unsigned short>(instance));
}
