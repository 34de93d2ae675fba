#include "state/server.h"

#include <iostream>

namespace zindle {

bool StandardInput::readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  // getline drops only the newline, so a CR LF line still ends in '\r'.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

Server::Server(const Platform& platform)
    : clock(platform.clock),
      random(platform.random),
      transport(platform.transport),
      log(settings.echo, settings.logging, platform.consoleOutput, platform.localTime) {
  // The transport speaks only of trouble (a send queue that overflowed).
  transport.setLog([this](TextView text) { logLine(text, {.level = LogLevel::warning}); });
  transport.setDescriptorShortage(&descriptorShortage);
  log.setDescriptorShortage(&descriptorShortage);
}

void Server::pauseMs(int64_t milliseconds) {
  // Slices short enough that a stop waits a tenth of a second at most.
  constexpr int64_t kSliceMs = 100;
  const int64_t end = elapsedMs() + milliseconds;
  nextWakeMs.store(end);
  if (upper.beforePause) upper.beforePause();
  for (int64_t left = milliseconds; left > 0; left = end - elapsedMs()) {
    if (stopRequested && stopRequested()) return;
    clock.sleepMs(left < kSliceMs ? left : kSliceMs);
  }
}

}  // namespace zindle
