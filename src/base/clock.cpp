/*
 * Counts milliseconds from construction on std::chrono::steady_clock, which changes to the system
 * time do not move.
 */
#include "base/clock.h"

#include <thread>

namespace zindle {

SteadyClock::SteadyClock() : start_(std::chrono::steady_clock::now()) {}

int64_t SteadyClock::elapsedMs() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  // duration_cast truncates: 1.9 ms reads as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void SteadyClock::sleepMs(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace zindle
