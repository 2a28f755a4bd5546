// The registered servers as a test's daemon lists them.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_programs.h"
#include "types/zr_containers.h"

namespace testing_support {

/// The daemon's answer to "Servers": a dict per registered entry, of every server or,
/// with `name`, of the servers of exactly that name. Throws what the call throws.
ZR_TList Servers(const Daemon& daemon, const char* name = nullptr);

/// The processes the daemon's log says it started for server `name`, in their order.
std::vector<int> StartedPids(const Daemon& daemon, const std::string& name);

}  // namespace testing_support
