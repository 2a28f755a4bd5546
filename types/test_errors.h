// Error classes of the runtime's tests: a small family below ZRM_EException that the
// tests register through the same hook as the daemon's classes.
#pragma once

#include "types/zrm_errors.h"

ZRM_DECLARE_ERROR(ZRM_ETestBase, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_ETestDerived, ZRM_ETestBase)
ZRM_DECLARE_ERROR(ZRM_ETestSibling, ZRM_ETestBase)
