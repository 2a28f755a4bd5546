// Files and folders that only this process's user may read: the log directory the daemon
// makes for itself and the files in it.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

/// Makes `path` a directory that only its owner may enter (0700) when it does not exist;
/// an existing one is left as it is. Returns 0 or the error code.
long MakePrivateDirectory(const std::string& path);

/// Creates the file `path` for writing, readable and writable by its owner only (0600),
/// close-on-exec. Null when it cannot be made; `error` then holds the system's error number
/// (EEXIST when the name is taken).
std::FILE* CreatePrivateFile(const std::string& path, int& error);

/// True when the file `path` belongs to this process's effective user.
bool OwnedByThisUser(const std::string& path);

}  // namespace platform
