#include "version/version_check.h"

namespace zindle {

void checkVersion(Server& server) {
  server.logLine(U"Checking version");
  server.logLine(U"Unable to find version file on server. Cannot check if your version of the Brova server is out of date.");
}

}  // namespace zindle
