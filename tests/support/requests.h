// Requests written out for a runtime client's Call(), for tables of calls whose
// arguments vary in number.
#pragma once

#include <vector>

#include "types/zr_containers.h"

namespace testing_support {

/// A request for `method` ("M") with `args` as its arguments "P1", "P2", ….
ZR_TDict Request(const char* method, const std::vector<ZR_TAny>& args);

}  // namespace testing_support
