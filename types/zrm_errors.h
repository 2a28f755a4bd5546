// The middleware runtime's own failures, and the hook through which a program adds the
// error classes it knows, so that a failure that arrives from the wire is recreated as an
// object of its own class (see zrm::wire::RecreateException).
#pragma once

#include "types/zr_exception.h"

/// Declares an error class of the ZR_EException family that inherits its base's
/// constructors; ZR_DEFINE_EXCEPTION in one source file defines it.
#define ZRM_DECLARE_ERROR(Class, Base) \
  class Class : public Base {          \
    ZR_DECLARE_EXCEPTION(Class, Base)  \
  };

/// The general failure of the middleware, base of every ZRM_E class.
ZRM_DECLARE_ERROR(ZRM_EException, ZR_EException)
/// A request named a method that the server does not answer.
ZRM_DECLARE_ERROR(ZRM_ENoSuchServerMethod, ZRM_EException)

/// A function that registers a set of error classes with the class registry; false when
/// one could not be registered.
using ZRM_ErrorRegistration = bool (*)();

/// Adds `registration` to those ZRM_RegisterErrorClasses() runs. A library of error
/// classes adds its own when the program loads it. Thread-safe.
void ZRM_AddErrorRegistration(ZRM_ErrorRegistration registration);

/// Registers the value library's classes, the runtime's own, then each added set in the
/// order they were added. Each set is registered once; a set added later is registered at
/// the next call. False when any registration failed. The runtime calls it before it
/// recreates a failure from the wire. Thread-safe.
bool ZRM_RegisterErrorClasses();
