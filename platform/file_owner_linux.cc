#include "platform/file_owner.h"

#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/error_codes.h"

namespace platform {
namespace {

// nftw's callback takes no context: the walk's owner and first failure live here, and
// walkMutex lets one walk run at a time.
std::mutex walkMutex;
uid_t walkUser;
gid_t walkGroup;
long walkError;

int ChangeOwner(const char* path, const struct stat*, int, FTW*) {
  if (lchown(path, walkUser, walkGroup) != 0 && walkError == kSuccess) {
    walkError = ErrorFromErrno(errno);
  }
  return 0;  // go on with the rest of the tree
}

}  // namespace

long GiveTreeToUser(const std::string& path, const std::string& userName) {
  passwd entry{};
  passwd* found = nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  if (getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return kErrorFileNotFound;
  }
  std::lock_guard<std::mutex> lock(walkMutex);
  walkUser = entry.pw_uid;
  walkGroup = entry.pw_gid;
  walkError = kSuccess;
  if (nftw(path.c_str(), ChangeOwner, 16, FTW_PHYS) != 0) return ErrorFromErrno(errno);
  return walkError;
}

}  // namespace platform
