// A function of a library opened with dlopen, by name. The server opens the
// libraries only some servers need (libcurl, libmicrohttpd, libpq) when it
// first needs them, so that a server without them does not carry their
// pages.
#pragma once

#include <dlfcn.h>

namespace zindle {

// Sets function to the library's symbol of that name; false when it has
// none.
template <typename Function>
bool findSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

}  // namespace zindle
