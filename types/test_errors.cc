/*
 * Defines the test error classes and queues their class initialization for the shared
 * error-registration hook.
 */
#include "types/test_errors.h"

ZR_DEFINE_EXCEPTION(ZRM_ETestBase, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ETestDerived, ZRM_ETestBase)
ZR_DEFINE_EXCEPTION(ZRM_ETestSibling, ZRM_ETestBase)

namespace {

bool RegisterTestErrors() {
  // The && chain stops at the first Initialize that fails, so the later classes are then skipped.
  return ZR_TClass::Initialize(ZRM_ETestBase::ClassObject()) &&
         ZR_TClass::Initialize(ZRM_ETestDerived::ClassObject()) &&
         ZR_TClass::Initialize(ZRM_ETestSibling::ClassObject());
}

// The comma operator runs the registration during static initialization; the bool only exists to
// carry it.
const bool kAdded = (ZRM_AddErrorRegistration(RegisterTestErrors), true);

}  // namespace
