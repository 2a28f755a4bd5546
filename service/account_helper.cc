#include "service/account_helper.h"

#include <cstdio>

#include "platform/accounts.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/local_socket.h"
#include "platform/logon.h"
#include "platform/whole_file.h"
#include "service/accounts.h"
#include "service/local_account.h"
#include "service/service_database.h"
#include "service/service_unit.h"

namespace service {
namespace {

/// A request is a few names and passwords of under 200 characters each.
constexpr size_t kRequestLimit = 4096;
constexpr size_t kReplyLimit = 4096;
/// How long each side may take: the requester sends at once; the helper's PAM checks and
/// chpasswd take seconds at most (a failed logon check waits about 2 s).
constexpr int kRequestWaitMs = 10000;
constexpr int kReplyWaitMs = 60000;

constexpr char kPasswordRequest[] = "password";
constexpr char kServiceRequest[] = "service";
constexpr char kDone[] = "OK\n";
constexpr char kFailed[] = "FAILED\n";

std::string CodeText(long code) {
  std::string text = platform::SystemMessageText(code);
  return text.empty() ? "error code " + std::to_string(code) : text;
}

/// The request's fields: each ends with a line break.
std::vector<std::string> Fields(const std::string& request) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = request.find('\n', start)) != std::string::npos; start = end + 1) {
    fields.push_back(request.substr(start, end - start));
  }
  if (start != request.size()) fields.clear();  // an unfinished field: no request
  return fields;
}

std::string UnitPath(const std::string& service) {
  return UnitDirectory() + "/" + service + ".service";
}

/// Whether `uid` may ask for changes: root or an administrator, as the socket's group
/// says already. Every change also needs a password that only its account's owner knows.
bool MayAsk(uint32_t uid, std::string& reason) {
  std::optional<std::string> name = platform::UserName(uid);
  if (uid == 0 || (name && IsAdministrator(*name))) return true;
  reason = "only an administrator may ask for account changes";
  return false;
}

/// Makes installed service `service` run as `account`, which must log on with `password`,
/// be an administrator and not be root.
bool ChangeUnitAccount(const std::string& service, const std::string& account,
                       const std::string& password, std::string& reason) {
  if (!ValidServiceName(service)) {
    reason = "The service \"" + service + "\" does not exist";
    return false;
  }
  std::optional<platform::LocalUser> user = ResolveLocalAccount(account);
  if (!user) {
    reason = account + " is no local user";
    return false;
  }
  if (user->uid == 0) {
    reason = "a service of this daemon does not run as root";
    return false;
  }
  std::string problem;
  if (platform::CheckPassword(user->name, password, problem) != platform::LogonCheck::kAccepted) {
    reason = "The user name or password is wrong, or the user account has been disabled";
    return false;
  }
  if (!IsAdministrator(user->name)) {
    reason = "The user is not a local administrator";
    return false;
  }
  std::string text;
  if (platform::ReadWholeFile(UnitPath(service), text, problem) != 0) {
    reason = "The service \"" + service + "\" does not exist";
    return false;
  }
  // Only the units of this daemon program: the helper moves no other program's service.
  std::string changed = RunsThisDaemon(text) ? WithUnitUser(text, user->name) : "";
  if (changed.empty()) {
    reason = "The service \"" + service + "\" is no service of this program";
    return false;
  }
  if (long rc = WriteUnitFile(UnitDirectory(), service + ".service", changed); rc != 0) {
    reason = "its unit cannot be written: " + CodeText(rc);
    return false;
  }
  return true;
}

/// Carries out `fields`; false with the reason when it was refused or failed.
bool Serve(const std::vector<std::string>& fields, std::string& reason) {
  if (fields.size() == 3 && fields[0] == kPasswordRequest) {
    return ChangeAccountPassword(DefaultAccountName(), fields[1], fields[2], reason) == 0;
  }
  if (fields.size() == 4 && fields[0] == kServiceRequest) {
    return ChangeUnitAccount(fields[1], fields[2], fields[3], reason);
  }
  reason = "the request is none of the helper's";
  return false;
}

/// What the journal gets of a request: its kind and the service, never a password.
std::string Subject(const std::vector<std::string>& fields) {
  if (fields.empty()) return "an unreadable request";
  if (fields[0] == kServiceRequest && fields.size() == 4) {
    return "service " + fields[1] + " to run as " + fields[2];
  }
  if (fields[0] == kPasswordRequest) return "the password of " + DefaultAccountName();
  return "an unknown request";
}

}  // namespace

std::optional<std::string> AccountHelperSocket() {
  if (platform::EffectiveUser() == 0) return std::nullopt;
  std::optional<std::string> socket = platform::GetEnv("VARA_ACCOUNTS_SOCKET");
  if (!socket || socket->empty()) return std::nullopt;
  return socket;
}

int AskAccountHelper(const std::string& socket, const std::vector<std::string>& request,
                     std::string& reason) {
  std::string text;
  for (const std::string& field : request) {
    if (field.find('\n') != std::string::npos) {
      reason = "a name or password holds a line break";
      return -1;
    }
    text += field + "\n";
  }
  std::string reply;
  long rc = platform::ExchangeOverLocalSocket(socket, text, kReplyLimit, kReplyWaitMs, reply);
  if (rc != platform::kSuccess) {
    reason = "the account helper at " + socket + " cannot be asked: " + CodeText(rc);
    return -1;
  }
  if (reply == kDone) return 0;
  reason = reply.rfind(kFailed, 0) == 0 ? reply.substr(sizeof kFailed - 1)
                                        : "the account helper gave no answer";
  return -1;
}

int RunAccountHelper(const std::string& serviceName) {
  const int connection = platform::PassedConnection();
  if (connection < 0) {
    std::fprintf(stderr, "vara --ACCOUNTS-- %s: to be started by the service manager for a "
                         "connection to its socket\n", serviceName.c_str());
    return 1;
  }
  std::string request;
  std::string reason;
  std::vector<std::string> fields;
  uint32_t peer = 0;
  bool done = false;
  // The whole request is read before any answer, also a refusal: a connection closed with
  // unread bytes is reset, and the requester would lose the answer.
  const long known = platform::PeerUser(connection, peer);
  const long rc = platform::ReadUntilClosed(connection, kRequestLimit, kRequestWaitMs, request);
  if (rc == platform::kSuccess) fields = Fields(request);
  if (known != platform::kSuccess) {
    reason = "the requester is unknown: " + CodeText(known);
  } else if (rc != platform::kSuccess) {
    reason = "the request cannot be read: " + CodeText(rc);
  } else if (!ValidServiceName(serviceName)) {
    reason = "\"" + serviceName + "\" cannot name a service";
  } else if (MayAsk(peer, reason)) {
    done = Serve(fields, reason);
  }
  platform::WriteAll(connection, done ? kDone : kFailed + reason);
  std::fprintf(stderr, "%s for user %u: %s\n", Subject(fields).c_str(), peer,
               done ? "done" : reason.c_str());
  return done ? 0 : 1;
}

}  // namespace service
