/*
 * Defines the runtime's two error classes and a process-wide list of registration functions.
 * ZRM_RegisterErrorClasses runs the runtime's own registration once, then runs and clears the
 * pending ones under the mutex.
 */
#include "types/zrm_errors.h"

#include <mutex>
#include <vector>

ZR_DEFINE_EXCEPTION(ZRM_EException, ZR_EException)
ZR_DEFINE_EXCEPTION(ZRM_ENoSuchServerMethod, ZRM_EException)

namespace {

struct Registrations {
  std::mutex mutex;
  std::vector<ZRM_ErrorRegistration> pending;  // added, not yet run
  bool ok = true;                              // every registration run so far succeeded
};

Registrations& TheRegistrations() {
  // It is never destroyed, so registrations added or run during static destruction still find it.
  static Registrations* registrations = new Registrations();  // used until the process ends
  return *registrations;
}

bool RegisterRuntimeErrors() {
  ZR_InitializeTypes();
  return ZR_TClass::Initialize(ZRM_EException::ClassObject()) &&
         ZR_TClass::Initialize(ZRM_ENoSuchServerMethod::ClassObject());
}

}  // namespace

void ZRM_AddErrorRegistration(ZRM_ErrorRegistration registration) {
  Registrations& r = TheRegistrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pending.push_back(registration);
}

bool ZRM_RegisterErrorClasses() {
  // A function-local static, so the runtime's registration runs once even with concurrent callers.
  static const bool runtime = RegisterRuntimeErrors();
  Registrations& r = TheRegistrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  // `ok` is sticky: after one failure every later call returns false. The call comes before `&&`,
  // so each pending registration still runs.
  for (ZRM_ErrorRegistration registration : r.pending) r.ok = registration() && r.ok;
  r.pending.clear();
  return runtime && r.ok;
}
