// libcurl, loaded when a part of the server first needs HTTP: the version
// check and the fleet client. Its headers are included for the types and
// constants only; the functions are looked up at run time.
#pragma once

#include <curl/curl.h>

namespace zindle {

// The functions the server uses, found in the loaded library.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

// libcurl and the libraries it pulls in would be a third of an idle server's
// resident memory, and most servers never make an HTTP request: the library
// is loaded at the first call, from whichever thread makes it, looked up and
// given its global set-up (which must run once per process, before any
// transfer) once, and never unloaded. Null when it cannot be had.
const CurlLibrary* curlLibrary();

}  // namespace zindle
