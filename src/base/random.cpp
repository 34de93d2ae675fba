/*
 * Draws uniform integers from a seeded engine, or replays queued values before falling back to an
 * engine of its own.
 */
#include "base/random.h"

#include <chrono>
#include <functional>
#include <thread>

namespace zindle {

SeededRandom::SeededRandom() {
  auto time = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  auto thread = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // seed_seq keeps only the low 32 bits of each value, so the upper half of the time is passed
  // separately.
  std::seed_seq seed{time, thread, time >> 32};
  engine_.seed(seed);
}

int64_t SeededRandom::upTo(int64_t n) {
  if (n <= 0) return 0;
  return std::uniform_int_distribution<int64_t>(0, n)(engine_);
}

int64_t ScriptedRandom::upTo(int64_t n) {
  if (draws_.empty()) {
    if (n <= 0) return 0;
    return std::uniform_int_distribution<int64_t>(0, n)(fallback_);
  }
  int64_t value = draws_.front();
  draws_.pop_front();
  if (value < 0) return 0;
  return value > n ? n : value;
}

}  // namespace zindle
