#include "platform/process.h"

#include <sys/resource.h>

#include <cerrno>

namespace platform {

long SetPriorityClass(unsigned pid, PriorityClass cls) {
  int nice = cls == PriorityClass::Idle ? 19 : cls == PriorityClass::High ? -10 : 0;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0) return 0;
  return errno == EACCES || errno == EPERM ? 5 : 87;
}

}  // namespace platform
