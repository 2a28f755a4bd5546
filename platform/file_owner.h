// Handing files over to another local user, as an installation does for the account that
// a service is to run under.
#pragma once

#include <string>

namespace platform {

/// Makes the local user `userName` and that user's primary group the owner of `path` and,
/// when it is a directory, of everything beneath it. Symbolic links are changed
/// themselves, never followed. Returns 0, kErrorFileNotFound when there is no such user or
/// no such path, or the error code of the first entry that could not be changed (the walk
/// goes on past it, so that as much as possible changes hands).
long GiveTreeToUser(const std::string& path, const std::string& userName);

}  // namespace platform
