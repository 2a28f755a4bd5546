// The failures of the name service and of the configuration server, each known by class
// name so that a remote caller receives an object of the same class. The daemon, the
// configuration server and every client that tells these failures apart share them.
#pragma once

#include "types/zrm_errors.h"

ZRM_DECLARE_ERROR(ZRM_ECFSIsNotRunning, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_ECannotChangePassword, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_ECannotChangeService, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_ECannotQueryService, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EDuplicateInstance, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EIllegalArgument, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EServerNotFound, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EServerStartFailed, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EServiceDoesNotExist, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EShutdownInProgress, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_EServerCouldNotStart, ZRM_EException)
ZRM_DECLARE_ERROR(ZRM_ENoServerImplementation, ZRM_EServerCouldNotStart)
ZRM_DECLARE_ERROR(ZRM_EWrongConfiguration, ZRM_EServerCouldNotStart)
/// The caller may not do what it asked (the access policy, or a name held by another).
ZRM_DECLARE_ERROR(ZRM_EAccessDenied, ZRM_EException)
/// The request would pass one of the daemon's limits on what callers make it hold.
ZRM_DECLARE_ERROR(ZRM_ELimitReached, ZRM_EException)

/// Failures of the configuration server; they arrive inside its replies.
ZRM_DECLARE_ERROR(CFS_EConfigException, ZR_EException)
ZRM_DECLARE_ERROR(CFS_EIllegalPath, CFS_EConfigException)
ZRM_DECLARE_ERROR(CFS_EValueNotSet, CFS_EConfigException)
ZRM_DECLARE_ERROR(CFS_EValueAlreadySet, CFS_EConfigException)
ZRM_DECLARE_ERROR(CFS_EDispatcherNotRunning, CFS_EConfigException)
ZRM_DECLARE_ERROR(CFS_EDispatcherErrorConfig, CFS_EConfigException)
ZRM_DECLARE_ERROR(CFS_EAccessViolation, CFS_EConfigException)

/// Registers every class above with the class registry, after the value library's and
/// the runtime's own, the configuration-server classes last and in their fixed order. A
/// program calls it at start; a program that uses any class above has them registered
/// anyway before the runtime recreates a failure. Runs once; later calls answer the first
/// result. Thread-safe.
bool ZRM_InitializeErrors();
