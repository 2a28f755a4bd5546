#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

namespace platform {

bool NotifyServiceManager(const std::string& state) {
  return sd_notify(0, state.c_str()) >= 0;
}

}  // namespace platform
