/*
 * Loads libcurl at run time, fills one table of function pointers and runs the global set-up, all
 * within one static's initializer, so every caller gets the same result.
 */
#include "net/curl_library.h"

#include "base/loaded_symbol.h"

namespace zindle {

const CurlLibrary* curlLibrary() {
  // A function-local static is made once even when two threads ask at the
  // same time, so the global set-up cannot run twice.
  static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
    // With RTLD_NOW, a library with unresolvable functions fails here, not in mid-transfer.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static because its address is handed out after the lambda returns.
    static CurlLibrary curl;
    const bool found = findSymbol(library, "curl_global_init", curl.globalInit) &&
                       findSymbol(library, "curl_easy_init", curl.easyInit) &&
                       findSymbol(library, "curl_easy_setopt", curl.easySetopt) &&
                       findSymbol(library, "curl_easy_perform", curl.easyPerform) &&
                       findSymbol(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                       findSymbol(library, "curl_easy_cleanup", curl.easyCleanup) &&
                       findSymbol(library, "curl_easy_strerror", curl.easyStrerror) &&
                       findSymbol(library, "curl_slist_append", curl.slistAppend) &&
                       findSymbol(library, "curl_slist_free_all", curl.slistFreeAll);
    // globalInit is called only when every lookup succeeded, so never through a null pointer. A
    // null result stays in loaded: later calls do not try again.
    if (!found || curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &curl;
  }();
  return loaded;
}

}  // namespace zindle
