// What zindle-bots reports of a process on this machine: CPU time and
// resident memory, read from /proc.
#pragma once

#include <cstdint>
#include <string>

namespace zindle::bots {

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:", "RssAnon:"); -1
// when it cannot be read.
long statusKb(long pid, const char* field);

// Nanoseconds all threads of a process ("self" or a number) have run; -1
// when it cannot be read.
int64_t processCpuNs(const std::string& process);

// This process's CPU time in seconds.
double ownCpuSeconds();

}  // namespace zindle::bots
