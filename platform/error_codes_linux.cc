#include "platform/error_codes.h"

#include <cerrno>

namespace platform {

long ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return error;
  }
}

}  // namespace platform
