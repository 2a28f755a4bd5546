#include "platform/logon.h"

#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/accounts.h"
#include "platform/error_codes.h"
#include "platform/shared_library.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

/// The functions of libpam a logon check calls, found when the first check loads it.
struct PamApi {
  decltype(&::pam_start) pam_start = nullptr;
  decltype(&::pam_authenticate) pam_authenticate = nullptr;
  decltype(&::pam_acct_mgmt) pam_acct_mgmt = nullptr;
  decltype(&::pam_end) pam_end = nullptr;
  decltype(&::pam_strerror) pam_strerror = nullptr;
  std::string problem;  ///< why a function is missing
};

const PamApi& Pam() {
  static const PamApi api = [] {
    static SharedLibrary* const library = new SharedLibrary("libpam.so.0");
    PamApi found;
    if (!library->Find("pam_start", found.pam_start) ||
        !library->Find("pam_authenticate", found.pam_authenticate) ||
        !library->Find("pam_acct_mgmt", found.pam_acct_mgmt) ||
        !library->Find("pam_end", found.pam_end) ||
        !library->Find("pam_strerror", found.pam_strerror)) {
      found.pam_start = nullptr;
      found.problem = "libpam.so.0 could not be loaded: " + library->Problem();
    }
    return found;
  }();
  return api;
}

void FreeResponses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) free(responses[i].resp);
  free(responses);
}

/// Answers PAM's prompts: the password (`data`) to a prompt without echo, nothing to its
/// messages. PAM frees the answers.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* password = static_cast<const std::string*>(data);
  auto* answers =
      static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
    if (style != PAM_PROMPT_ECHO_OFF) {
      FreeResponses(answers, count);
      return PAM_CONV_ERR;
    }
    answers[i].resp = strdup(password->c_str());
    if (answers[i].resp == nullptr) {
      FreeResponses(answers, count);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

/// Whether this process can check the password of `user`. Root and the members of the
/// shadow group read every password hash; anyone else can have only their own checked
/// (through pam_unix's helper), and would see another user's check fail as if the
/// password were wrong.
bool MayCheck(const std::string& user) {
  if (geteuid() == 0 || euidaccess("/etc/shadow", R_OK) == 0) return true;
  std::optional<std::string> own = UserName(EffectiveUser());
  return own && *own == user;
}

/// Whether the password of `user` is locked ("!" before its hash; "!" alone for an account
/// that never had one):
/// PAM's password check then fails as for a wrong password. False when the shadow entry
/// cannot be read (without root or the shadow group).
bool PasswordLocked(const std::string& user) {
  spwd entry{};
  spwd* found = nullptr;
  std::vector<char> buffer(16384);
  return getspnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr && found->sp_pwdp != nullptr && found->sp_pwdp[0] == '!';
}

LogonCheck Classify(int rc, const std::string& user) {
  switch (rc) {
    case PAM_SUCCESS:
      return LogonCheck::kAccepted;
    case PAM_AUTH_ERR:
      return PasswordLocked(user) ? LogonCheck::kDisabled : LogonCheck::kRefused;
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
      return LogonCheck::kRefused;
    case PAM_ACCT_EXPIRED:
    case PAM_AUTHTOK_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_PERM_DENIED:
      return LogonCheck::kDisabled;
    default:
      return LogonCheck::kFailed;
  }
}

}  // namespace

long InstallPamService(const std::string& directory) {
  std::string path = directory + "/" + kPamService;
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return kSuccess;
  if (errno != ENOENT) return ErrorFromErrno(errno);
  std::string reason;
  long rc = ReplaceWholeFile(path, kPamServiceText, reason);
  if (rc != kSuccess) return rc;
  return chmod(path.c_str(), 0644) == 0 ? kSuccess : ErrorFromErrno(errno);
}

LogonCheck CheckPassword(const std::string& user, const std::string& password,
                         std::string& problem) {
  // PAM takes the password as a C string: a NUL in it would check a shorter one.
  if (password.find('\0') != std::string::npos) return LogonCheck::kRefused;
  if (!MayCheck(user)) {
    problem = "checking the password of another user needs root or the shadow group";
    return LogonCheck::kFailed;
  }
  const PamApi& pam = Pam();
  if (pam.pam_start == nullptr) {
    problem = pam.problem;
    return LogonCheck::kFailed;
  }
  pam_conv conversation{Converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  int rc = pam.pam_start(kPamService, user.c_str(), &conversation, &handle);
  if (rc != PAM_SUCCESS) {
    problem = std::string("PAM could not start: ") + pam.pam_strerror(handle, rc);
    return LogonCheck::kFailed;
  }
  rc = pam.pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam.pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  LogonCheck result = Classify(rc, user);
  if (result == LogonCheck::kFailed) problem = pam.pam_strerror(handle, rc);
  pam.pam_end(handle, rc);
  return result;
}

}  // namespace platform
