// The version check: the published version text, fetched over HTTP, against
// the server's own.
#pragma once

#include "state/server.h"

namespace zindle {

void checkVersion(Server& server);

}  // namespace zindle
