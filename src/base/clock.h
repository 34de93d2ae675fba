// The one clock of the server. Game logic reads elapsedMs and sleeps through
// this interface only, so tests drive time by hand instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zindle {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the clock was made (the server's start-up).
  virtual int64_t elapsedMs() = 0;
  virtual void sleepMs(int64_t milliseconds) = 0;
};

// Monotonic clock of the host; sleeps with 1 ms resolution.
class SteadyClock final : public Clock {
 public:
  SteadyClock();
  int64_t elapsedMs() override;
  void sleepMs(int64_t milliseconds) override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A clock that moves only when told to; a sleep advances it at once.
class ManualClock final : public Clock {
 public:
  int64_t elapsedMs() override { return now_; }
  void sleepMs(int64_t milliseconds) override { now_ += milliseconds > 0 ? milliseconds : 0; }
  void advance(int64_t milliseconds) { now_ += milliseconds; }
  void set(int64_t milliseconds) { now_ = milliseconds; }

 private:
  int64_t now_ = 0;
};

// The wall clock in milliseconds since 1970.
int64_t unixNowMs();
// Milliseconds since 1970 in UTC as 2027-01-03T15:42:55Z.
std::string isoTime(int64_t unixMs);

}  // namespace zindle
