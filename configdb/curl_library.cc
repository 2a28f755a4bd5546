/*
 * Loads libcurl on first use, looks up the seven functions the etcd client calls into a
 * CurlLibrary, and then runs curl's global initialisation. Curl keeps the outcome in a
 * function-local static, so each later call answers the same table or throws the same reason.
 */
#include "configdb/curl_library.h"

#include <string>

#include "configdb/etcd_client.h"
#include "platform/shared_library.h"

namespace configdb {
namespace {

constexpr const char* kLibCurl = "libcurl.so.4";

struct Loaded {
  CurlLibrary functions;
  std::string problem;  ///< why `functions` is not usable; empty when it is
};

Loaded Load() {
  // Never unloaded: handles and the global state live until the process ends.
  static platform::SharedLibrary* const library = new platform::SharedLibrary(kLibCurl);
  Loaded loaded;
  CurlLibrary& f = loaded.functions;
  // The || chain stops at the first symbol that is not found, so global_init runs only after all
  // seven were found.
  if (!library->Find("curl_global_init", f.global_init) ||
      !library->Find("curl_easy_init", f.easy_init) ||
      !library->Find("curl_easy_cleanup", f.easy_cleanup) ||
      !library->Find("curl_easy_setopt", f.easy_setopt) ||
      !library->Find("curl_easy_perform", f.easy_perform) ||
      !library->Find("curl_easy_getinfo", f.easy_getinfo) ||
      !library->Find("curl_easy_strerror", f.easy_strerror)) {
    loaded.problem = std::string("the HTTP library ") + kLibCurl +
                     " could not be loaded: " + library->Problem();
  } else if (CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loaded.problem = std::string("the HTTP library ") + kLibCurl +
                     " could not be initialised: " + f.easy_strerror(rc);
  }
  return loaded;
}

}  // namespace

const CurlLibrary& Curl() {
  static const Loaded loaded = Load();
  // A failed load is remembered, not retried: every later call throws again with the same reason.
  if (!loaded.problem.empty()) throw EtcdError(loaded.problem);
  return loaded.functions;
}

}  // namespace configdb
