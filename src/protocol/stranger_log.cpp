/*
 * Puts log and console lines through one limiter kept in server.defences, so both draw on the same
 * allowance.
 */
#include "protocol/stranger_log.h"

#include "base/numbers.h"

namespace zindle {

void logStrangerLine(Server& server, TextView text, const LogFields& fields) {
  if (server.defences.strangerLines.admit(server.elapsedMs())) server.logLine(text, fields);
}

void printStrangerLine(Server& server, TextView text, const LogFields& fields) {
  if (server.defences.strangerLines.admit(server.elapsedMs())) server.printConsole(text, fields);
}

void reportSuppressedLines(Server& server) {
  if (std::optional<int64_t> count = server.defences.strangerLines.dueSummary(server.elapsedMs())) {
    // Goes straight to logLine without asking admit, so the summary uses no allowance and is not
    // itself held back.
    server.logLine(formatInteger(*count) + U" similar log lines suppressed", {.level = LogLevel::warning});
  }
}

}  // namespace zindle
