// Inside the platform layer only: what posix_spawn takes, made ready before a start, for
// every place that starts programs.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace platform {

/// The argument or environment array of `strings` for exec: a pointer into each, then null.
/// Valid while `strings` is unchanged.
std::vector<char*> ExecArray(std::vector<std::string>& strings);

/// Initialises `attributes` so that the program starts with no signal blocked and every
/// signal at its default action, whatever the caller blocks or ignores, plus the attribute
/// flags `moreFlags`. The caller destroys them (posix_spawnattr_destroy).
void InitSpawnAttributes(posix_spawnattr_t& attributes, short moreFlags);

}  // namespace platform
