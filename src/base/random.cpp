/*
 * Draws numbers from a generator seeded at construction or from a queue filled beforehand, and
 * builds UUIDs from the kernel's random bytes, independent of both.
 */
#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>

#include <chrono>
#include <functional>
#include <thread>

namespace zindle {

SeededRandom::SeededRandom() {
  auto time = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  auto thread = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // seed_seq keeps the low 32 bits of each value, so the time's upper half goes in separately.
  std::seed_seq seed{time, thread, time >> 32};
  engine_.seed(seed);
}

int64_t SeededRandom::upTo(int64_t n) {
  // The distribution requires its lower bound not to exceed the upper one.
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
  // With n = 5, a queued -2 gives 0 and a 9 gives 5.
  if (value < 0) return 0;
  return value > n ? n : value;
}

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // May return fewer bytes than asked, so the loop asks for the rest.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (errno != EINTR) {
      // A kernel without getrandom still has the device.
      std::ifstream device("/dev/urandom", std::ios::binary);
      device.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      break;
    }
  }
  // Version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* const kDigits = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace zindle
