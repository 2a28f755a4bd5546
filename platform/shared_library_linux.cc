/*
 * Wraps dlopen and dlsym, keeping dlerror's text as the problem whenever a load or a lookup fails.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary::SharedLibrary(const char* soname)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) problem_ = dlerror();
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  // Clears any earlier error so that a symbol whose value is null can be told from a failed
  // lookup.
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    problem_ = why != nullptr ? why : std::string(name) + " is null";
  }
  return symbol;
}

}  // namespace platform
