// The process's own figures, as every Prometheus client library reports
// them under the standard process_* names: CPU time, resident memory, open
// and allowed descriptors, start time. Read from /proc/self when the metrics
// are asked for, on the status thread: a few small reads, nothing the game
// waits on.
#pragma once

#include <optional>
#include <string_view>

namespace zindle {

struct ProcessFigures {
  std::optional<double> cpuSeconds;      // user and system time
  std::optional<double> residentBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;          // the soft limit
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

// What can be read now; a figure that cannot is left out.
ProcessFigures readProcessFigures();

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses: the 0-based index i is field i + 3 of
// proc(5). Empty when the text is not such a line.
struct ProcessStat {
  double userTicks = 0;
  double systemTicks = 0;
  double startTicks = 0;  // since boot
  double residentPages = 0;
};
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// "btime" of /proc/stat: the boot time, in seconds since the epoch.
std::optional<double> parseBootTime(std::string_view text);

}  // namespace zindle
