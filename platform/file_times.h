// When a file was created.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// The creation time of the file at `path`, in nanoseconds since the epoch: its birth
/// time where the file system records one, else the time of its last status change.
/// Returns 0, or the error code (2 when the file does not exist, 5 when access is denied);
/// `nanoseconds` is unchanged then.
long FileCreationTime(const std::string& path, int64_t& nanoseconds);

}  // namespace platform
