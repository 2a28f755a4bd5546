// libcurl, loaded by the first request to etcd rather than when cfs starts.
//
// Only the etcd backend speaks HTTP. Linking libcurl made every cfs, on the file database
// too, load it and the twenty-odd libraries it brings (TLS, HTTP/2, SSH, LDAP, Kerberos)
// at start-up, which more than doubled the time from its spawn to its registration, and
// the daemon waits for that at every start.
#pragma once

#include <curl/curl.h>

namespace configdb {

/// The functions of libcurl the etcd client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

/// libcurl, loaded and initialised by the first call (thread-safe); throws EtcdError
/// naming the library and the loader's reason when it cannot be loaded.
const CurlLibrary& Curl();

}  // namespace configdb
