// Log lines that strangers can cause at will (a connect, a refused
// connection, an unterminated or malformed text, a wrong handshake token)
// pass through one limiter: ten a second in all, the rest counted and
// reported once a minute as "N similar log lines suppressed".
#pragma once

#include "state/server.h"

namespace zindle {

void logStrangerLine(Server& server, TextView text, const LogFields& fields = {});
// The same limit for a line meant for the console only.
void printStrangerLine(Server& server, TextView text, const LogFields& fields = {});
// Writes the once-a-minute summary when lines were suppressed.
void reportSuppressedLines(Server& server);

}  // namespace zindle
