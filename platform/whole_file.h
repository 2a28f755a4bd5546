// Whole files: reading one into memory, and replacing one so that a crash or power loss
// at any moment leaves either the old contents or the new, never a mix or nothing.
#pragma once

#include <string>

namespace platform {

/// Reads the file at `path` into `contents`. Returns 0, or the error code (2 when the
/// file does not exist, 5 when access is denied, else the system's error number) with
/// `reason` describing the failure; `contents` is unchanged then.
long ReadWholeFile(const std::string& path, std::string& contents, std::string& reason);

/// Replaces the file at `path` with `contents`, durably: writes them to `path` + ".new"
/// in the same directory, flushes that file to the disk, renames it over `path` and
/// flushes the directory, so the rename itself survives a crash. The new file keeps the
/// permission bits of the old one (0600 when there was none). Returns 0 once all of this
/// is done, or the error code as ReadWholeFile does, with `reason` describing the step
/// that failed. After a failure the file at `path` holds its old contents, or the new
/// ones when only the flush of the directory failed (they may then not survive a crash).
long ReplaceWholeFile(const std::string& path, const std::string& contents, std::string& reason);

}  // namespace platform
