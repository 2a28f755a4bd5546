#include "service/key_container.h"

#include "platform/private_files.h"
#include "platform/store.h"

namespace service {

long PrepareKeyContainer() {
  std::string keys = platform::StateRoot() + "/keys";
  long rc = platform::MakePrivateDirectory(keys);
  if (rc != 0) return rc;
  return platform::MakePrivateDirectory(keys + "/" + kKeyContainerName);
}

}  // namespace service
