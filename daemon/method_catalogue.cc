/*
 * A constant table describes each remote method of the daemon: its name, who may call it, its
 * positional arguments with type and default, its reply, summary, example and errors, and whether
 * the runtime answers it. The lookup functions search the table linearly. ArgumentError uses them
 * to add the argument's meaning to type-error messages. The text and markdown listings walk the
 * table in order, so their order follows the table. Nothing here changes the table after compile
 * time.
 */
#include "daemon/method_catalogue.h"

#include <cstdio>

namespace name_service {

namespace {

// Type names as text; they appear in the listings and in ArgumentError's messages.
constexpr const char* kString = "ZR_TString";
constexpr const char* kBool = "ZR_TBool";
constexpr const char* kU8 = "ZR_TUInt8";
constexpr const char* kU16 = "ZR_TUInt16";
constexpr const char* kU32 = "ZR_TUInt32";

// Fields in order: position, meaning, type, and the text shown when the argument is absent
// (nullptr means required). Here P4 is optional and is listed as "unknown" when absent.
constexpr ArgumentSpec kRegister[] = {{1, "server name", kString, nullptr},
                                      {2, "port", kU16, nullptr},
                                      {3, "instance (0: the first free)", kU16, nullptr},
                                      {4, "process id", kU32, "unknown"}};
constexpr ArgumentSpec kRegisterEx[] = {{1, "host", kString, nullptr},
                                        {2, "server name", kString, nullptr},
                                        {3, "port", kU16, nullptr},
                                        {4, "instance (0: the first free)", kU16, nullptr},
                                        {5, "process id", kU32, "unknown"}};
// This table is shared by Locate and LocateEx, so both list the same three arguments.
constexpr ArgumentSpec kLocate[] = {
    {1, "server name", kString, nullptr},
    {2, "instance (0: any)", kU16, nullptr},
    {3, "location mode (0: start when needed, 1: wait for one being started, 2: running only)", kU8,
     nullptr}};
// This table is shared by Kill and PutDumpThreads.
constexpr ArgumentSpec kNameInstance[] = {{1, "server name", kString, nullptr},
                                          {2, "instance", kU16, nullptr}};
constexpr ArgumentSpec kMakeConnectionWith[] = {{1, "listener's host", kString, nullptr},
                                                {2, "listener's port", kU32, nullptr},
                                                {3, "mode", kU32, nullptr}};
// This table is shared by Servers and ServerStatus. Its only argument is optional, with "*" when
// absent.
constexpr ArgumentSpec kFilter[] = {{1, "server name or \"*\"", kString, "\"*\""}};
constexpr ArgumentSpec kPutDebugLevel[] = {{1, "server name", kString, nullptr},
                                           {2, "instance", kU16, nullptr},
                                           {3, "debug level", kU32, nullptr}};
constexpr ArgumentSpec kPutCommand[] = {{1, "server name", kString, nullptr},
                                        {2, "instance", kU16, nullptr},
                                        {3, "command", kString, nullptr}};
// The positions start at 2, so FindArgument finds nothing for position 1 of LogBlock and its error
// messages carry no meaning for it.
constexpr ArgumentSpec kLogBlock[] = {{2, "first byte", kU32, nullptr},
                                      {3, "last byte", kU32, nullptr}};
constexpr ArgumentSpec kLevelName[] = {{1, "level name (mp, sp, ep or bp)", kString, nullptr}};
constexpr ArgumentSpec kLevelOfApp[] = {{1, "level name (mp, sp, ep or bp)", kString, nullptr},
                                        {2, "application", kString, nullptr},
                                        {3, "version", kString, nullptr}};
constexpr ArgumentSpec kHostFilter[] = {{1, "host name or \"*\"", kString, "\"*\""}};
constexpr ArgumentSpec kAddHost[] = {{1, "host", kString, nullptr},
                                     {2, "server configuration (role)", kString, nullptr},
                                     {3, "enabled", kBool, "true"}};
constexpr ArgumentSpec kHost[] = {{1, "host", kString, nullptr}};
constexpr ArgumentSpec kConfiguration[] = {{1, "server configuration (role)", kString, nullptr}};
// Both passwords are optional and default to the default account's password when absent.
constexpr ArgumentSpec kSetServiceAccount[] = {
    {1, "account", "ZR_TUserInfo", nullptr},
    {2, "new password", kString, "the default account's password"},
    {3, "old password", kString, "the default account's password"}};
constexpr ArgumentSpec kAdoptService[] = {
    {1, "service name", kString, nullptr},
    {2, "computer (empty, \".\", \"localhost\": this one)", kString, "this computer"}};
constexpr ArgumentSpec kServersExe[] = {{1, "server name or \"*\"", kString, "\"*\""},
                                        {2, "with the task manager's servers", kBool, "true"}};
constexpr ArgumentSpec kDebugLevel[] = {{1, "debug level", kU32, nullptr}};

// Fields in order: name, access, arguments, reply, summary, example, errors and runtime. The order
// of the rows is the order of both listings. A duplicate name would be unreachable, because
// FindMethodSpec returns the first match. An empty {} gives a method with no arguments.
constexpr MethodSpec kMethods[] = {
    {"Register", Access::Local, kRegister, "ZR_TUInt16: the instance number given",
     "Registers a server of this host that listens on the port; the daemon holds the "
     "registration while the calling connection stays open.",
     "s:MyServer u16:40001 u16:0",
     "ZRM_EDuplicateInstance, ZRM_EIllegalArgument, ZRM_EShutdownInProgress"},
    {"RegisterEx", Access::Local, kRegisterEx, "ZR_TUInt16: the instance number given",
     "Registers a server as Register does, naming its host.", "s:myhost s:MyServer u16:40001 u16:0",
     "ZRM_EDuplicateInstance, ZRM_EIllegalArgument, ZRM_EShutdownInProgress"},
    {"Locate", Access::Open, kLocate, "ZR_TUInt16: the port; nothing for a mode above 2",
     "Where a server listens. Mode 0 starts it from its definition when no instance runs "
     "and waits until it registers.",
     "s:EchoDemo u16:0 u8:0",
     "ZRM_EServerNotFound, ZRM_EServerStartFailed, ZRM_EServerCouldNotStart, "
     "ZRM_EWrongConfiguration, ZRM_ENoServerImplementation, ZRM_EShutdownInProgress, "
     "ZRM_ELimitReached, ZRM_EIllegalArgument"},
    {"LocateEx", Access::Open, kLocate, "ZR_TString: \"tcp://HOST:PORT/NAME\", empty for port 0",
     "As Locate, answering a URL.", "s:EchoDemo u16:0 u8:0", "as Locate"},
    {"Kill", Access::Admin, kNameInstance, "ZR_TBool: whether a process was killed",
     "Kills the processes of a server instance.", "s:EchoDemo u16:1"},
    {"MakeConnectionWith", Access::Admin, kMakeConnectionWith, "nothing",
     "Connects to a listener that then receives the daemon's log output (varactl log does "
     "this).",
     "s:localhost u32:40100 u32:0"},
    {"Servers", Access::Open, kFilter,
     "ZR_TList of ZR_TDict: Host, IPAddressHost, Name, Instance, Port, PID, Priority",
     "The registered servers.", "s:*"},
    {"OutputListeners",
     Access::Admin,
     {},
     "ZR_TList: the connected log listeners",
     "The log listeners.",
     ""},
    {"PutDebugLevel", Access::Admin, kPutDebugLevel, "ZR_TBool: whether it was sent",
     "Sends a registered server the command to set its debug level.", "s:EchoDemo u16:1 u32:10",
     "ZRM_EShutdownInProgress"},
    {"PutDumpThreads", Access::Admin, kNameInstance, "ZR_TBool: whether it was sent",
     "Sends a registered server the command \"THREADDUMP\".", "s:EchoDemo u16:1",
     "ZRM_EShutdownInProgress"},
    {"PutCommand", Access::Admin, kPutCommand, "ZR_TBool: whether it was sent",
     "Sends a registered server a command on its registration connection.",
     "s:EchoDemo u16:1 s:SHUTDOWN"},
    {"LogSize", Access::Admin, {}, "ZR_TInt32: bytes", "The size of the current log file.", ""},
    {"LogBlock", Access::Admin, kLogBlock, "ZR_TDataBlock",
     "The bytes first to last of the current log file (argument 1 is not used).",
     "s: u32:0 u32:1023"},
    {"GetLogFile", Access::Admin, {}, "ZR_TURL", "The current log file.", ""},
    {"Shutdown",
     Access::Admin,
     {},
     "ZR_TBool true once done",
     "Stops every server in rounds, then the daemon's serving.",
     ""},
    {"FlushServers",
     Access::Admin,
     {},
     "ZR_TBool true once done",
     "Stops every server in rounds; the daemon and its configuration server keep running.",
     ""},
    {"GetNrCPU", Access::Open, {}, "ZR_TUInt16", "The number of processors.", ""},
    {"SetNrCPU",
     Access::Open,
     {},
     "always fails (ZRM_ENoSuchServerMethod)",
     "The processor count cannot be changed remotely.",
     "",
     "ZRM_ENoSuchServerMethod"},
    {"GetBuildDate", Access::Open, {}, "ZR_TString", "The build date.", ""},
    {"GetBuildTime", Access::Open, {}, "ZR_TString", "The build time.", ""},
    {"GetReleaseStage", Access::Open, {}, "ZR_TString", "The release stage (empty).", ""},
    {"GetStartTime", Access::Open, {}, "ZR_TTime", "When the daemon started.", ""},
    {"GetServiceLevel", Access::Open, kLevelName, "ZR_TInt32: the level, negative on failure",
     "A service level of the daemon's own product.", "s:bp",
     "ZRM_ENoSuchServerMethod (a level name other than mp, sp, ep, bp)"},
    {"GetServiceLevelApp", Access::Open, kLevelOfApp, "ZR_TInt32: the level, negative on failure",
     "A service level of an application from the store.", "s:mp s:App s:1.0",
     "ZRM_ENoSuchServerMethod (a level name other than mp, sp, ep, bp)"},
    {"ServerName", Access::Open, {}, "ZR_TString", "This host's name.", ""},
    {"AbsoluteDomainName", Access::Open, {}, "ZR_TString", "This host's fully qualified name.", ""},
    {"MasterServerName",
     Access::Open,
     {},
     "ZR_TString, empty without one",
     "The host whose role is \"RunAsMaster\".",
     ""},
    {"GetServerConfiguration", Access::Open, {}, "ZR_TString", "This daemon's role.", ""},
    {"GetHosts", Access::Open, kHostFilter, "ZR_TList of the hosts' names",
     "The hosts of the configuration database.", "s:*"},
    {"AddHost", Access::Admin, kAddHost, "ZR_TBool: true once written",
     "Adds or changes a host in the configuration database.", "s:alpha s:RunAsSlave b:true",
     "ZRM_ECFSIsNotRunning, ZRM_ELimitReached, ZRM_EIllegalArgument"},
    {"ReloadCFS",
     Access::Admin,
     {},
     "ZR_TBool",
     "Loads the definitions from the configuration server again.",
     ""},
    {"RemoveHost", Access::Admin, kHost, "ZR_TBool",
     "Removes a host from the configuration database.", "s:alpha"},
    {"SetServerConfiguration", Access::Admin, kConfiguration, "ZR_TBool: whether it was kept",
     "Flushes every server and takes the new role.", "s:RunAsSlave"},
    {"IsVARAReady", Access::Open, {}, "ZR_TBool", "Whether the daemon is ready.", ""},
    {"IsOperational",
     Access::Open,
     {},
     "ZR_TBool",
     "Whether the configuration server runs and the daemon is ready or configuring.",
     ""},
    {"GetServiceAccount",
     Access::Admin,
     {},
     "ZR_TUserInfo",
     "The account the service runs under.",
     "",
     "ZRM_ECannotQueryService, ZRM_EServiceDoesNotExist"},
    {"SetServiceAccount", Access::LocalAdmin, kSetServiceAccount, "nothing",
     "Changes the service's account and stores its password.",
     "user:\\\\DAVUZURU s:NewPassword s:OldPassword",
     "ZRM_ECannotChangePassword, ZRM_ECannotChangeService, ZRM_EServiceDoesNotExist"},
    {"AdoptService", Access::Admin, kAdoptService, "ZR_TBool true",
     "Makes another installed service run under the daemon's account.", "s:OTHER",
     "ZRM_ECannotChangeService, ZRM_EServiceDoesNotExist"},
    {"ServersExe", Access::Open, kServersExe,
     "ZR_TList of ZR_TDict: the defined servers with their executables",
     "The server definitions and the programs they start.", "s:* b:true"},
    {"GetOSVersion", Access::Open, {}, "ZR_TString", "The operating system's version.", ""},
    {"ServerStatus", Access::Open, kFilter,
     "ZR_TList of ZR_TDict: Name, Instance, Port, PID, Priority, Since (ZR_TTime), "
     "StartedByDaemon, Locates, Starts, FailedStarts, LastStartMs (when one registered); "
     "then Name, Instance 0, Port 0 and the counts of each server that is not registered",
     "The registered servers with how often the daemon answered for them, started them, "
     "failed to start them and how long the last start took until it registered; then the "
     "servers it answered or started that are not registered now.",
     "s:*"},
    {"GetDebugLevel",
     Access::Open,
     {},
     "ZR_TUInt32",
     "The runtime's debug level.",
     "",
     nullptr,
     true},
    {"SetDebugLevel", Access::Admin, kDebugLevel, "nothing",
     "Sets the runtime's debug level (10 traces every request).", "u32:10", nullptr, true},
    {"GetServerVersion",
     Access::Open,
     {},
     "ZR_TString",
     "The daemon's version.",
     "",
     nullptr,
     true},
    {"GetBuildNumber",
     Access::Open,
     {},
     "ZR_TString",
     "The daemon's build number.",
     "",
     nullptr,
     true},
};

// The first call with a null buffer only measures the length. The second writes into a string of
// that size, with one more byte for snprintf's terminating null. For example, "P%d" with 12
// measures 3 and writes 4 bytes.
std::string Format(const char* format, auto... values) {
  int size = std::snprintf(nullptr, 0, format, values...);
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, values...);
  return out;
}

std::string ArgumentLine(const ArgumentSpec& a) {
  // For example, {1, "server name", kString, nullptr} gives "P1 (ZR_TString): server name".
  std::string line = Format("P%d (%s): %s", a.position, a.type, a.meaning);
  // The optional part is appended only for arguments with an absent text. For example, kFilter's
  // argument ends with "; optional, \"*\" when absent".
  if (a.absent != nullptr) line += Format("; optional, %s when absent", a.absent);
  return line;
}

}  // namespace

// The span covers the whole static array and so stays valid for the program's lifetime.
std::span<const MethodSpec> MethodCatalogue() { return kMethods; }

// Compares the whole name exactly, so a name with a different case or a trailing character gives
// nullptr.
const MethodSpec* FindMethodSpec(std::string_view name) {
  for (const MethodSpec& m : kMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Searches by the stored position, not by index, which keeps gaps such as LogBlock's missing P1
// correct.
const ArgumentSpec* FindArgument(const MethodSpec& method, int position) {
  for (const ArgumentSpec& a : method.arguments) {
    if (a.position == position) return &a;
  }
  return nullptr;
}

const char* AccessText(Access access) {
  switch (access) {
    case Access::Open:
      return "anyone";
    case Access::Local:
      return "callers on this host";
    case Access::Admin:
      return "administrators";
    case Access::LocalAdmin:
      return "administrators on this host";
  }
  // Reached only for a value outside the four listed cases, which gets empty text.
  return "";
}

// For example, ("Locate", 3, "ZR_TUInt8", nullptr) gives "Locate: argument 3 (location mode (...))
// is missing; it must be a ZR_TUInt8". For an unknown method or position the parenthesised meaning
// is left out, and a non-null found gives the "must be a ..., not a ..." form.
std::string ArgumentError(std::string_view method, int position, const char* expected,
                          const char* found) {
  std::string name(method);
  const MethodSpec* spec = FindMethodSpec(method);
  const ArgumentSpec* argument = spec ? FindArgument(*spec, position) : nullptr;
  std::string which = Format("%s: argument %d", name.c_str(), position);
  if (argument != nullptr) which += Format(" (%s)", argument->meaning);
  if (found == nullptr) return Format("%s is missing; it must be a %s", which.c_str(), expected);
  return Format("%s must be a %s, not a %s", which.c_str(), expected, found);
}

// Each method gets a heading line, its argument lines, reply, errors when given, caller and
// example. A method without arguments prints no argument lines here, unlike the markdown listing.
std::string MethodListText() {
  std::string out;
  for (const MethodSpec& m : kMethods) {
    out += Format("%s%s\n  %s\n", m.name, m.runtime ? " (runtime)" : "", m.summary);
    for (const ArgumentSpec& a : m.arguments) out += "  " + ArgumentLine(a) + "\n";
    out += Format("  reply: %s\n", m.reply);
    if (m.errors != nullptr) out += Format("  errors: %s\n", m.errors);
    // An empty example adds no space, so for example Shutdown's line ends in "call Shutdown".
    out += Format("  caller: %s\n  example: varactl call %s%s%s\n\n", AccessText(m.access), m.name,
                  *m.example ? " " : "", m.example);
  }
  return out;
}

std::string MethodListMarkdown() {
  std::string out =
      "# The daemon's remote methods\n\n"
      "Generated by `varactl methods --markdown`; a test keeps it equal to the daemon's\n"
      "dispatch table. Arguments travel as \"P1\", \"P2\", ... of the request and must have\n"
      "the type given: a missing or mistyped one fails with `ZR_EIllegalCast` naming the\n"
      "method and the argument, except where a default is given for an absent one (a value\n"
      "of another type gives the default there too). Arguments after the last one listed\n"
      "are not read. A refused caller gets `ZRM_EAccessDenied`. Methods marked *runtime*\n"
      "are answered by the runtime that every server shares. `varactl` spells arguments as\n"
      "`TYPE:VALUE` (`s:`, `b:`, `u8:`, `u16:`, `u32:`, `i32:`, `url:`, `user:`, `json:`).\n";
  for (const MethodSpec& m : kMethods) {
    out += Format("\n## %s%s\n\n%s\n\n", m.name, m.runtime ? " (runtime)" : "", m.summary);
    // Only this listing says "none" for a method without arguments, so every markdown section has
    // an arguments line.
    if (m.arguments.empty()) out += "- arguments: none\n";
    for (const ArgumentSpec& a : m.arguments) out += "- " + ArgumentLine(a) + "\n";
    out += Format("- reply: %s\n", m.reply);
    if (m.errors != nullptr) out += Format("- errors: %s\n", m.errors);
    // The four-space indent makes the example an indented code block in markdown.
    out += Format("- caller: %s\n\n    varactl call %s%s%s\n", AccessText(m.access), m.name,
                  *m.example ? " " : "", m.example);
  }
  return out;
}

}  // namespace name_service
