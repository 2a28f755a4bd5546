#include "service/installer.h"

#include <cstdio>
#include <optional>
#include <random>

#include "errors/zrm_errors.h"
#include "platform/accounts.h"
#include "platform/file_owner.h"
#include "platform/logon.h"
#include "platform/store.h"
#include "platform/system_info.h"
#include "service/accounts.h"
#include "service/daemon_events.h"
#include "service/install_arguments.h"
#include "service/key_container.h"
#include "service/password_store.h"
#include "service/service_database.h"
#include "types/zr_string.h"

namespace service {
namespace {

constexpr char kTitle[] = "VARA";
constexpr char kUsageTitle[] = "ZR Middleware Daemon";
/// The unit waits for the network anyway; the dependency is recorded as the service's.
constexpr char kDependency[] = "network-online.target";

/// A message box of a desktop, as a line on the standard error stream.
void ShowMessage(const std::string& title, const std::string& text) {
  bool endsLine = !text.empty() && text.back() == '\n';
  std::fprintf(stderr, "%s: %s%s", title.c_str(), text.c_str(), endsLine ? "" : "\n");
}

std::string UserText(const ZR_TUserInfo& user) {
  return user.Domain().str() + "\\" + user.UserID().str();
}

/// A password for a new account: 16 letters and digits from the kernel's random source.
std::string RandomPassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source("/dev/urandom");
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string password;
  for (int i = 0; i < 16; ++i) password += kAlphabet[pick(source)];
  return password;
}

/// Registers the event source of the service. The event texts are compiled into the
/// program, which is therefore the message file.
void RegisterEventSource(const std::string& name) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
  platform::Store& store = platform::Store::Default();
  if (store.CreateKey(key) != platform::kSuccess) return;
  store.WriteValue(key, "EventMessageFile", platform::RegValue::ExpandSz(platform::ProgramPath()));
  store.WriteValue(key, "TypesSupported", platform::RegValue::Dword(7));
}

/// Writes the service's parameters in their order, stopping at the first failure.
long SaveParameters(const InstallRequest& request) {
  const std::string key = ServiceKey(request.serviceName) + "\\Parameters";
  const std::pair<const char*, const std::string*> values[] = {
      {"CFSDatabase", &request.databasePath},
      {"ShutdownCommand", &request.shutdownCommand},
      {"ConfigurePhase", &request.configurePhase},
      {"LogFile", &request.logFile},
  };
  platform::Store& store = platform::Store::Default();
  long rc = store.CreateKey(key);
  for (const auto& [name, value] : values) {
    if (rc != platform::kSuccess) break;
    rc = store.WriteValue(key, name, platform::RegValue::Sz(*value));
  }
  return rc;
}

uint32_t ServiceType(const InstallRequest& request) {
  return kServiceOwnProcess | (request.interactive ? kServiceInteractive : 0);
}

/// The end of every installation that set up the service: its parameters, the state root
/// handed to the account that runs it, event 23.
int Finish(const InstallRequest& request, const std::string& userName) {
  if (long rc = SaveParameters(request); rc != platform::kSuccess) {
    std::fprintf(stderr,
                 "Problem saving the service parameters to the registry, error code = %ld\n", rc);
    ShowSystemError(rc);
    return 1;
  }
  const std::string root = platform::StateRoot();
  if (long rc = platform::GiveTreeToUser(root, userName); rc != platform::kSuccess) {
    ShowMessage(kTitle, "Problem giving the state root " + root + " to the " + userName +
                            " user, error code = " + std::to_string(rc));
    ShowSystemError(rc);
    return 1;
  }
  ReportDaemonEvent(kEventInformation, 23, request.serviceName);
  return 0;
}

/// The account of the installed service when it is to be kept: it logs on with the stored
/// password and is an administrator. Nothing when the default account is to be used.
/// Throws ZR_EException for an account that logs on but does not qualify, or is written
/// in no form an account has.
std::optional<ZR_TUserInfo> QualifiedServiceUser(const std::string& service,
                                                 const std::string& password) {
  ZR_TUserInfo user;
  try {
    if (!GetServiceAccountUser("", service, user)) return std::nullopt;  // LocalSystem
  } catch (const ZRM_EServiceDoesNotExist&) {
    return std::nullopt;
  } catch (const ZRM_ECannotQueryService& e) {
    std::fprintf(stderr, "Failed to query the VARA service: %s\n", e.ZR_Message().c_str());
    return std::nullopt;
  }
  bool isAdmin = false;
  if (!CheckLogon(user, password, &isAdmin, nullptr)) {
    std::fprintf(stderr,
                 "Authentication failed for this user account: %s. The default user account "
                 "will be used instead.\n",
                 UserText(user).c_str());
    return std::nullopt;
  }
  if (!isAdmin) {
    ZR_THROW(ZR_EException(ZR_TString("The " + UserText(user) +
                                      " user account does not qualify: it has no local "
                                      "administrative rights.")));
  }
  return user;
}

/// Keeps the service's account: only the service's settings change.
int InstallWithKeptAccount(const InstallRequest& request, const ZR_TUserInfo& user,
                           const std::string& password, const std::string& commandLine) {
  if (request.userOnly) return 0;
  try {
    ChangeServiceSettings("", request.serviceName, AccountNameOf(user).str(), password,
                          commandLine, ServiceType(request), request.startType);
  } catch (const ZR_EException& e) {
    ShowMessage(kTitle, e.ZR_Message().str());
    return 1;
  }
  return Finish(request, user.UserID().str());
}

/// Runs the service as the default account, which gets `password`: created when missing,
/// else only given the password, so that its processes and files stay its own.
int InstallWithDefaultAccount(const InstallRequest& request, const std::string& password,
                              const std::string& commandLine) {
  const std::string user = DefaultAccountName();
  if (CreateServiceUser(user, password) != 0) {
    ShowMessage(kTitle, "Problem while creating " + user + " user. Check event log!");
    return 1;
  }
  if (!request.userOnly) {
    DeleteService(request.serviceName);  // a failure shows in the creation
    ServiceSettings settings{commandLine,      request.serviceName, ServiceType(request),
                             request.startType, ".\\" + user,        {kDependency}};
    if (long rc = CreateService(request.serviceName, settings); rc != platform::kSuccess) {
      std::fprintf(stderr, "Problem installing the Windows service, error code = %ld\n", rc);
      ShowSystemError(rc);
      return 1;
    }
  }
  // Stored only once the service runs as the account: a later installation that finds it
  // checks it against the service's account.
  if (StorePassword(request.serviceName, password) != 0) {
    ShowMessage(kTitle, "Problem while storing the password of the " + user + " user");
    return 1;
  }
  return request.userOnly ? 0 : Finish(request, user);
}

}  // namespace

int ShowUsage(const std::string& program, int exitCode) {
  ShowMessage(kUsageTitle, UsageText(program));
  return exitCode;
}

int Install(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "vara" : args[0];
  int usageExitCode = 1;
  std::optional<InstallRequest> request = ParseInstallArguments(args, usageExitCode);
  if (!request) return ShowUsage(program, usageExitCode);
  const std::string& name = request->serviceName;
  if (!ValidServiceName(name)) {
    ShowMessage(kTitle, "\"" + name + "\" cannot name a service: a service name has 1 to 200 "
                        "letters, digits, \"_\", \".\", \"-\" and at most one \"@\" inside it");
    return 1;
  }
  if (platform::EffectiveUser() != 0) {
    ShowMessage(kTitle, "Installing a service takes root: its account cannot be created or "
                        "checked otherwise");
    return 1;
  }
  RegisterEventSource(name);
  ReportDaemonEvent(kEventInformation, 22, name);
  const std::string commandLine = "\"" + platform::ProgramPath() + "\" --SERVICE-- " + name;

  if (long rc = PrepareKeyContainer(); rc != 0) {
    ShowMessage(kTitle, ZR_TString::Format("Problem with password encryption; error code = "
                                           "0x%8.8lx", static_cast<unsigned long>(rc)).str());
    return 1;
  }
  if (long rc = platform::InstallPamService(); rc != 0) {
    ShowMessage(kTitle, "Problem installing the logon checks' PAM service, error code = " +
                            std::to_string(rc));
    return 1;
  }
  std::string password;
  if (ReadStoredPassword(name, password) != 0) {
    // No password printed anywhere: a new one that only the password store knows.
    return InstallWithDefaultAccount(*request, RandomPassword(), commandLine);
  }
  std::optional<ZR_TUserInfo> kept;
  try {
    kept = QualifiedServiceUser(name, password);
  } catch (const ZR_EException& e) {
    ShowMessage(kTitle, "User validation error: " + e.ZR_Message().str());
    return 1;
  }
  return kept ? InstallWithKeptAccount(*request, *kept, password, commandLine)
              : InstallWithDefaultAccount(*request, password, commandLine);
}

int Remove(const std::vector<std::string>& args) {
  if (args.size() != 3) return ShowUsage(args.empty() ? "vara" : args[0], 1);
  const std::string& name = args[2];
  if (!ValidServiceName(name)) {
    ShowMessage(kTitle, "\"" + name + "\" cannot name a service, so none is removed");
    return 1;
  }
  ReportDaemonEvent(kEventInformation, 24, name);
  long rc = DeleteService(name);
  if (rc != platform::kSuccess) {
    ShowSystemError(rc);
    DeleteKeyContainer();
    // The exit status keeps the code's low byte: a code without one still fails.
    return (rc & 0xff) != 0 ? static_cast<int>(rc) : 1;
  }
  ReportDaemonEvent(kEventInformation, 25, name);
  DeleteKeyContainer();
  return 0;
}

}  // namespace service
