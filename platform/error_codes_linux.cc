/*
 * Turns system error numbers into the layer's codes and codes into message text: a few errno
 * values collapse onto fixed codes, the layer's own codes get fixed texts, and any other code is
 * looked up with strerror_r.
 */
#include "platform/error_codes.h"

#include <cerrno>
#include <cstring>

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

std::string SystemMessageText(long code) {
  // The fixed texts are checked first, so a passed-through number equal to one of the constants
  // (EIO is 5) gets that constant's text.
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorLockViolation:
      return "The process cannot access the file because another process has locked a "
             "portion of the file.";
    case kErrorNotSupported:
      return "The request is not supported.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorBadDb:
      return "The configuration registry database is corrupt.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorInternal:
      return "An internal error occurred.";
    case kErrorUnsupportedType:
      return "Data of this type is not supported.";
    default:
      break;
  }
  // Other codes are system error numbers passed through; glibc names unknown ones
  // "Unknown error N", which is no text of the system's.
  if (code <= 0 || code > 4095) return "";
  char buffer[256];
  // The returned pointer is used rather than the buffer, since this form of strerror_r may hand
  // back a string of its own; e.g. 28 gives "No space left on device", and 13 below is the length
  // of "Unknown error".
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return "";
  return text;
}

}  // namespace platform
