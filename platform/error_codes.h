// The error codes of the platform layer. Every platform helper answers 0 for success or
// one of the original platform's error codes, so that callers compare codes the way
// callers on that platform do, whatever system the layer runs on.
#pragma once

#include <string>

namespace platform {

constexpr long kSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorInvalidData = 13;
/// Another process holds a lock on the file.
constexpr long kErrorLockViolation = 33;
/// What was asked is not supported (a service manager of another computer).
constexpr long kErrorNotSupported = 50;
constexpr long kErrorInvalidParameter = 87;
/// A database file is damaged, or is no database at all.
constexpr long kErrorBadDb = 1009;
/// No service of that name is installed.
constexpr long kErrorServiceDoesNotExist = 1060;
constexpr long kErrorInternal = 1359;
/// A value exists but is not of the type that was asked for.
constexpr long kErrorUnsupportedType = 1630;

/// The code for a system error number: ENOENT and ENOTDIR give kErrorFileNotFound,
/// EACCES and EPERM kErrorAccessDenied, and every other number is passed through as it
/// is. A passed-through number can equal one of the codes above (EIO is 5): callers that
/// tell failures apart compare only the mapped ones.
long ErrorFromErrno(int error);

/// The system's message text for a code of this layer (for example "Access is denied."
/// for kErrorAccessDenied, a system error number's strerror text for a passed-through
/// number); empty when the system has no text for it.
std::string SystemMessageText(long code);

}  // namespace platform
