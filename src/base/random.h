// One generator of random numbers for the whole server, behind an interface
// so that tests can script every draw.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>

namespace zindle {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform over 0..n, both ends included; 0 when n is 0 or below.
  virtual int64_t upTo(int64_t n) = 0;
};

// Seeded once from the current time and thread.
class SeededRandom final : public RandomSource {
 public:
  SeededRandom();
  int64_t upTo(int64_t n) override;

 private:
  std::mt19937_64 engine_;
};

// Gives the queued draws in order (each clamped into 0..n). Once they run out
// it draws from a generator with a fixed seed, so a test that scripts too
// few draws stays repeatable and cannot loop forever on a blocked cell.
class ScriptedRandom final : public RandomSource {
 public:
  void push(int64_t value) { draws_.push_back(value); }
  int64_t upTo(int64_t n) override;
  size_t remaining() const { return draws_.size(); }

 private:
  std::deque<int64_t> draws_;
  std::mt19937_64 fallback_{12345};
};

// A random version 4 UUID from the system's cryptographic source.
std::string randomUuid();

}  // namespace zindle
