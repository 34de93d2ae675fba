/*
 * Measures elapsed time on the steady clock, which a change of the system time does not move, and
 * takes dates from the system clock, which can jump.
 */
#include "base/clock.h"

#include <array>
#include <chrono>
#include <ctime>

#include <thread>

namespace zindle {

SteadyClock::SteadyClock() : start_(std::chrono::steady_clock::now()) {}

int64_t SteadyClock::elapsedMs() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void SteadyClock::sleepMs(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoTime(int64_t unixMs) {
  // Whole seconds, cut toward zero: 1999 gives second 1, and -1 gives second 0.
  const auto seconds = static_cast<time_t>(unixMs / 1000);
  std::tm utc{};
  // Fills the local struct, not a shared one, so threads can format at once.
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text.data();
}

}  // namespace zindle
