// varactl: calls any remote method of any middleware server.
//
//   varactl [--host HOST] [--port PORT] [--timeout SECONDS] [--raw] call METHOD [ARG ...]
//   varactl [--port PORT] serve NAME [--instance N]
//   varactl [--host HOST] [--port PORT] [--timeout SECONDS] log
//   varactl [--host HOST] [--port PORT] [--timeout SECONDS] status [--json]
//   varactl methods [--markdown]
//
// Exit codes: 0 reply printed, 1 connection failure, 2 error reply, 64 usage error (a
// wrong command line, an argument that does not parse, an argument count that the
// daemon's method does not take).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/varactl_args.h"
#include "apps/varactl_log.h"
#include "apps/varactl_status.h"
#include "daemon/method_catalogue.h"
#include "errors/zrm_errors.h"
#include "types/zr_json.h"
#include "types/zrm_client.h"
#include "types/zrm_server.h"

namespace {

constexpr char kUsage[] =
    "usage: varactl [--host HOST] [--port PORT] [--timeout SECONDS] [--raw] call METHOD [ARG ...]\n"
    "       varactl [--port PORT] serve NAME [--instance N]\n"
    "       varactl [--host HOST] [--port PORT] [--timeout SECONDS] log\n"
    "       varactl [--host HOST] [--port PORT] [--timeout SECONDS] status [--json]\n"
    "       varactl methods [--markdown]\n"
    "  ARG is TYPE:VALUE with TYPE one of s, b, u8, u16, u32, i32, url, user (domain\\name),\n"
    "  json (object: tree, integer >= 0: u32, negative: i32, array: list, {\"$u16\": n}, ...)\n";

// A port of 0 means the daemon's own port from ZRM_TServer::DaemonPort(). The timeout is passed
// unchanged to SetTimeOut and the log and status helpers.
struct Options {
  std::string host = "localhost";
  unsigned short port = 0;
  int timeout = -1;
  bool raw = false;
  std::vector<std::string> words;  // the command and its operands
};

// As sysexits.h's EX_USAGE: apart from 2, an error reply.
constexpr int kUsageError = 64;

// With a null problem, only the usage text is printed.
int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "varactl: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kUsageError;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  // Options are read only before the first word. After it every argument, "--" forms included,
  // joins words, so the subcommand's own options such as --json reach it.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option missing its value, such as "--port" as the last argument, falls through to the
    // "--" test and is refused.
    bool hasValue = i + 1 < argc;
    if (!options.words.empty()) {
      options.words.push_back(arg);
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue) {
      int port = std::atoi(argv[++i]);
      // atoi gives 0 for text that is not a number, so such text is refused like a port outside
      // 1..65535.
      if (port <= 0 || port > 65535) return false;
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--timeout" && hasValue) {
      options.timeout = std::atoi(argv[++i]);
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      options.words.push_back(arg);
    }
  }
  // No command word is a usage error, which lets main read words[0] without checking.
  return !options.words.empty();
}

void PrintJson(const ZR_TAny& value) {
  // dump(-1) prints one line. error_handler_t::replace substitutes invalid UTF-8 instead of
  // throwing.
  std::string text = zr_json::ToJson(value, zr_json::Style::Display)
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

/// A broken connection is reported on standard error (exit 1), a failure the server
/// answered as JSON on standard output (exit 2).
int Failed(const ZR_EException& e) {
  if (e.IsA("ZR_ESocketException")) {
    std::fprintf(stderr, "varactl: %s\n", e.ZR_Message().c_str());
    return 1;
  }
  PrintJson(ZR_TAny(e));
  return 2;
}

int Call(const Options& options) {
  if (options.words.size() < 2) return Usage("call needs a METHOD");
  // The count is checked before any argument is parsed. An unknown method gives an empty string,
  // so methods of other servers pass unchecked.
  std::string countProblem =
      varactl::CheckArgumentCount(options.words[1], options.words.size() - 2);
  if (!countProblem.empty()) {
    std::fprintf(stderr, "varactl: %s (varactl methods lists them)\n", countProblem.c_str());
    return kUsageError;
  }
  ZR_TDict request;
  // The request is a dict: "M" holds the method name and "P1".."Pn" the arguments; words[2]
  // becomes P1.
  request.Set("M", ZR_TAny(ZR_TString(options.words[1])));
  try {
    for (size_t i = 2; i < options.words.size(); ++i) {
      request.Set("P" + std::to_string(i - 1), varactl::ParseArgument(options.words[i]));
    }
  } catch (const ZR_EException& e) {
    // An argument that does not parse is a usage error (64), reported before any connection is
    // made.
    return Usage(e.ZR_Message().c_str());
  }
  ZR_TAny reply;
  try {
    ZRM_TClient client;
    client.SetTimeOut(options.timeout);
    client.Open(ZR_TString(options.host),
                options.port != 0 ? options.port : ZRM_TServer::DaemonPort());
    reply = client.Call(request);
  } catch (const ZR_EException& e) {
    return Failed(e);
  }
  // --raw writes a data block's bytes unchanged. Any other reply is still printed as JSON.
  if (options.raw && reply.Type() == ZR_TType::DataBlock) {
    const auto& bytes = reply.DynamicCast<ZR_TDataBlock>()->Bytes();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  } else {
    PrintJson(reply);
  }
  return 0;
}

// A registered server that prints each command its daemon sends, one per line.
class PrintingServer final : public ZRM_TServer {
 public:
  PrintingServer() : ZRM_TServer(0, true) {}
  // The destructor calls Shutdown, so leaving Serve by return or exception shuts the server down.
  ~PrintingServer() override { Shutdown(); }

  void OnDaemonCommand(const ZR_TList& command) override {
    // The command's values are printed with PrintString, joined by single spaces. The output is
    // flushed per line so a pipe reader sees each command as it comes.
    std::string line;
    for (const auto& value : command) {
      if (!line.empty()) line += ' ';
      line += value.PrintString().str();
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const ZR_TString* verb = command.IsEmpty() ? nullptr : command.Head().DynamicCast<ZR_TString>();
    // Only a non-empty command whose first value is the string SHUTDOWN asks the server to stop.
    if (verb != nullptr && *verb == ZR_TString("SHUTDOWN")) StopAsync(0);
  }
};

int Serve(const Options& options) {
  if (options.words.size() < 2) return Usage("serve needs a NAME");
  unsigned short instance = 0;
  for (size_t i = 2; i < options.words.size(); ++i) {
    if (options.words[i] == "--instance" && i + 1 < options.words.size()) {
      // The instance is read with atoi and cast to unsigned short. Without --instance it stays 0.
      instance = static_cast<unsigned short>(std::atoi(options.words[++i].c_str()));
    } else {
      return Usage(("unknown serve option " + options.words[i]).c_str());
    }
  }
  try {
    PrintingServer server;
    unsigned short given =
        server.RegisterWithDaemon(ZR_TString(options.words[1]), instance, options.port);
    // The port the daemon gives is printed and flushed before the event loop starts, so it is the
    // output's first line.
    std::printf("%u\n", given);
    std::fflush(stdout);
    server.EventLoop();
    return 0;
  } catch (const ZR_EException& e) {
    return Failed(e);
  }
}

int Log(const Options& options) {
  try {
    // A port of 0 again means the daemon's port. Failures TailLog throws reach Failed, giving exit
    // 1 or 2.
    return varactl::TailLog(options.host,
                            options.port != 0 ? options.port : ZRM_TServer::DaemonPort(),
                            options.timeout);
  } catch (const ZR_EException& e) {
    return Failed(e);
  }
}

int Status(const Options& options) {
  // The only operand accepted is a lone --json.
  bool json = options.words.size() == 2 && options.words[1] == "--json";
  if (options.words.size() > 1 && !json) return Usage("status takes only --json");
  try {
    return varactl::ShowStatus(options.host,
                               options.port != 0 ? options.port : ZRM_TServer::DaemonPort(),
                               options.timeout, json);
  } catch (const ZR_EException& e) {
    return Failed(e);
  }
}

int Methods(const Options& options) {
  bool markdown = options.words.size() == 2 && options.words[1] == "--markdown";
  if (options.words.size() > 1 && !markdown) return Usage("methods takes only --markdown");
  // The method list comes from the built-in catalogue, so no connection is made.
  std::string text = markdown ? name_service::MethodListMarkdown() : name_service::MethodListText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ZRM_InitializeErrors();
  Options options;
  if (!ParseOptions(argc, argv, options)) return Usage(nullptr);
  // ParseOptions has already refused an empty command line, so words[0] exists.
  const std::string& command = options.words[0];
  if (command == "call") return Call(options);
  if (command == "serve") return Serve(options);
  if (command == "log") return Log(options);
  if (command == "status") return Status(options);
  if (command == "methods") return Methods(options);
  return Usage(("unknown command " + command).c_str());
}
