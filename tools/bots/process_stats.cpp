#include "process_stats.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace zindle::bots {

long statusKb(long pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Nanoseconds all threads of a process have run (the scheduler's own count,
// finer than the 10 ms ticks of /proc/PID/stat); -1 when it cannot be read.
int64_t processCpuNs(const std::string& process) {
  std::error_code error;
  int64_t total = 0;
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    long long ns = 0;
    if (stat >> ns) {
      total += ns;
      found = true;
    }
  }
  return found ? total : -1;
}

double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double ticked = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const int64_t scheduled = processCpuNs("self");
  return scheduled >= 0 ? static_cast<double>(scheduled) / 1e9 : ticked;
}

}  // namespace zindle::bots
