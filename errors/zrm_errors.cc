/*
 * Defines each name-service and configuration-server failure class with the parent its header
 * declares, and queues one function that initializes them all. A static initializer hands
 * RegisterClasses to ZRM_AddErrorRegistration when the program loads. ZRM_InitializeErrors then
 * only forwards to ZRM_RegisterErrorClasses. This file imposes no order beyond the array in
 * RegisterClasses.
 */
#include "errors/zrm_errors.h"

// Each parent here must match the one the header's ZRM_DECLARE_ERROR names; the test checks
// several of these pairs by class name.
ZR_DEFINE_EXCEPTION(ZRM_ECFSIsNotRunning, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ECannotChangePassword, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ECannotChangeService, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ECannotQueryService, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EDuplicateInstance, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EIllegalArgument, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EServerNotFound, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EServerStartFailed, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EServiceDoesNotExist, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EShutdownInProgress, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_EServerCouldNotStart, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ENoServerImplementation, ZRM_EServerCouldNotStart)
ZR_DEFINE_EXCEPTION(ZRM_EWrongConfiguration, ZRM_EServerCouldNotStart)
ZR_DEFINE_EXCEPTION(ZRM_EAccessDenied, ZRM_EException)
ZR_DEFINE_EXCEPTION(ZRM_ELimitReached, ZRM_EException)
ZR_DEFINE_EXCEPTION(CFS_EConfigException, ZR_EException)
ZR_DEFINE_EXCEPTION(CFS_EIllegalPath, CFS_EConfigException)
ZR_DEFINE_EXCEPTION(CFS_EValueNotSet, CFS_EConfigException)
ZR_DEFINE_EXCEPTION(CFS_EValueAlreadySet, CFS_EConfigException)
ZR_DEFINE_EXCEPTION(CFS_EDispatcherNotRunning, CFS_EConfigException)
ZR_DEFINE_EXCEPTION(CFS_EDispatcherErrorConfig, CFS_EConfigException)
ZR_DEFINE_EXCEPTION(CFS_EAccessViolation, CFS_EConfigException)

namespace {

// Parents come before their children in the array: ZRM_EServerCouldNotStart before its two
// subclasses, and CFS_EConfigException before its six. The configuration server's classes close
// the list.
bool RegisterClasses() {
  // The configuration server's classes last, in their fixed order; one class a line.
  // clang-format off
  const ZR_TClass* classes[] = {
      ZRM_ECFSIsNotRunning::ClassObject(),
      ZRM_ECannotChangePassword::ClassObject(),
      ZRM_ECannotChangeService::ClassObject(),
      ZRM_ECannotQueryService::ClassObject(),
      ZRM_EDuplicateInstance::ClassObject(),
      ZRM_EIllegalArgument::ClassObject(),
      ZRM_EServerNotFound::ClassObject(),
      ZRM_EServerStartFailed::ClassObject(),
      ZRM_EServiceDoesNotExist::ClassObject(),
      ZRM_EShutdownInProgress::ClassObject(),
      ZRM_EServerCouldNotStart::ClassObject(),
      ZRM_ENoServerImplementation::ClassObject(),
      ZRM_EWrongConfiguration::ClassObject(),
      ZRM_EAccessDenied::ClassObject(),
      ZRM_ELimitReached::ClassObject(),
      CFS_EConfigException::ClassObject(),
      CFS_EIllegalPath::ClassObject(),
      CFS_EValueNotSet::ClassObject(),
      CFS_EValueAlreadySet::ClassObject(),
      CFS_EDispatcherNotRunning::ClassObject(),
      CFS_EDispatcherErrorConfig::ClassObject(),
      CFS_EAccessViolation::ClassObject(),
  };
  // clang-format on
  for (const ZR_TClass* cls : classes) {
    // The first class that fails to initialize ends the loop with false, and the classes after it
    // are not attempted by this call.
    if (!ZR_TClass::Initialize(cls)) return false;
  }
  return true;
}

// Added when the program loads this file, before main() runs.
const bool kAdded = (ZRM_AddErrorRegistration(RegisterClasses), true);

}  // namespace

// Its result is whatever ZRM_RegisterErrorClasses reports.
bool ZRM_InitializeErrors() { return ZRM_RegisterErrorClasses(); }
