/*
 * Answers the user and group questions of platform/accounts.h from the system's user database
 * through the reentrant getpw*_r and getgr*_r calls, each given a buffer sized by sysconf. A user
 * name is looked up exactly first, and only when that finds nothing is /etc/passwd scanned for a
 * name that matches ignoring case. Group membership is checked against the primary group first,
 * then against the user's whole group list.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace platform {
namespace {

/// A buffer size for the reentrant user-database calls.
size_t BufferSize(int name) {
  // sysconf gives -1 when the system sets no limit; 16384 bytes are used then.
  long size = sysconf(name);
  return size > 0 ? static_cast<size_t>(size) : 16384;
}

/// The first user of /etc/passwd whose name equals `name` ignoring ASCII case.
std::optional<LocalUser> FindIgnoringCase(const std::string& name) {
  // The "e" flag opens the file close-on-exec, so started processes do not inherit it.
  std::FILE* file = std::fopen("/etc/passwd", "re");
  if (file == nullptr) return std::nullopt;
  std::optional<LocalUser> found;
  passwd entry{};
  passwd* read = nullptr;
  std::vector<char> buffer(BufferSize(_SC_GETPW_R_SIZE_MAX));
  // fgetpwent_r returns nonzero at the end of the file or on an error, which ends the scan;
  // entries are compared in file order, so the first match wins.
  while (fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &read) == 0) {
    if (strcasecmp(entry.pw_name, name.c_str()) == 0) {
      found = LocalUser{entry.pw_name, entry.pw_uid};
      break;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

std::optional<LocalUser> FindLocalUser(const std::string& name) {
  // An empty name finds nobody, without scanning the file.
  if (name.empty()) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(BufferSize(_SC_GETPW_R_SIZE_MAX));
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return LocalUser{entry.pw_name, entry.pw_uid};
  }
  // Reached too when getpwnam_r fails with an error, not only when the exact name is unknown.
  return FindIgnoringCase(name);
}

std::optional<std::string> GroupName(uint32_t gid) {
  ::group entry{};
  ::group* found = nullptr;
  std::vector<char> buffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.gr_name);
}

std::optional<std::string> UserName(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(BufferSize(_SC_GETPW_R_SIZE_MAX));
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.pw_name);
}

bool UserInGroup(uint32_t uid, const std::string& group) {
  passwd user{};
  passwd* foundUser = nullptr;
  std::vector<char> userBuffer(BufferSize(_SC_GETPW_R_SIZE_MAX));
  if (getpwuid_r(uid, &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 ||
      foundUser == nullptr) {
    return false;
  }
  ::group entry{};
  ::group* foundGroup = nullptr;
  std::vector<char> groupBuffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
  if (getgrnam_r(group.c_str(), &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 ||
      foundGroup == nullptr) {
    return false;
  }
  // A match on the primary group needs no group list.
  if (user.pw_gid == entry.gr_gid) return true;
  // getgrouplist returns -1 when 64 entries are too few and sets count to the number it needs; the
  // list is grown to that and asked again, and a second failure gives false.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Only the first count entries were filled.
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == entry.gr_gid) return true;
  }
  return false;
}

uint32_t EffectiveUser() { return static_cast<uint32_t>(geteuid()); }

}  // namespace platform
