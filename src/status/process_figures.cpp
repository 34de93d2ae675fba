/*
 * Gathers the process's CPU time, memory, descriptor and start-time figures from /proc, sysconf
 * and getrlimit. readProcessFigures() reads /proc/self/stat once, and parseProcessStat() turns it
 * into the tick and page counts behind the CPU, memory and start-time figures. The two descriptor
 * figures come from calls of their own, so a failure in one source leaves the others filled. The
 * start time is the one value kept between calls; the rest are read afresh each time.
 */
#include "status/process_figures.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace zindle {

namespace {

// The whole of a file of /proc (which tells no size beforehand), up to a
// bound; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const char* path, size_t most) {
  // O_CLOEXEC keeps the descriptor out of a program started by another thread while the file is
  // open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The bound is tested before each read, not within it, so the text can pass it by up to 4095
  // bytes. With a bound of 4096, one full read ends the loop, while a first read of 300 bytes is
  // followed by another that finds the end.
  while (text.size() < most) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before it delivers anything; that is no end of file, so the
    // read is tried again.
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count an error; either way, what was read before
    // it is kept.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // An empty file counts as unreadable, so callers that get a text have at least one byte to
  // parse.
  if (text.empty()) return std::nullopt;
  return text;
}

// The whole field must be one decimal integer that fits a long long: "250" gives 250, while an
// empty field, "12kB" or a number too large gives nothing. The conversion to double is exact up to
// 2^53.
std::optional<double> parseNumber(std::string_view field) {
  long long value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars stops without an error at the first character that is no digit, so the end is
  // compared too.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return static_cast<double>(value);
}

// Cuts at blanks and newlines, and a run of them yields no empty word, so "a  b" gives two. The
// words are views into the given text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
    // After trailing blanks both positions stand at the end of the text, and no word is added.
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Each entry of /proc/self/fd is named after one open descriptor, so counting the names gives the
// figure without trying every number up to the limit.
std::optional<double> countOpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    // Leaves out "." and "..", which are no descriptors. With 0, 1, 2 and the folder's own 3 open,
    // the count reaches 4 and the result is 3.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  // The folder's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

std::optional<double> descriptorLimit() {
  rlimit limit{};
  // An unlimited soft limit has no number to report, so the figure is left out, as it is when the
  // call fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}

// The start time never changes: worked out from the boot time and the
// process's start in ticks after it, and kept once it could be.
std::optional<double> startTimeSeconds(const std::optional<ProcessStat>& stat, double ticksPerSecond) {
  // Negative means not yet known. The value is atomic, so calls from several threads may overlap:
  // at worst each works the time out and stores it.
  static std::atomic<double> known{-1.0};
  const double kept = known.load();
  // Once kept, the time is returned even if this call's stat could not be read.
  if (kept >= 0) return kept;
  if (!stat || ticksPerSecond <= 0) return std::nullopt;
  // The btime line comes after the per-CPU and interrupt lines, which grow with the machine, hence
  // a bound of 1 MiB rather than the 4096 bytes used for /proc/self/stat.
  const auto bootText = readSmallFile("/proc/stat", 1 << 20);
  const std::optional<double> boot = bootText ? parseBootTime(*bootText) : std::nullopt;
  // Nothing is stored on failure, so the next call tries again.
  if (!boot) return std::nullopt;
  // With a boot time of 1700000000 and a start 12345 ticks later at 100 ticks a second, the result
  // is 1700000123.45.
  const double start = *boot + stat->startTicks / ticksPerSecond;
  known.store(start);
  return start;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  // The search runs from the end because the command name may hold a ")" itself: in "42 (a) b) S
  // 1" the last one closes the name, and the words after it start at "S", which is field 3.
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = words(text.substr(nameEnd + 1));
  // utime 14, stime 15, starttime 22, rss 24 in proc(5)'s numbering.
  constexpr size_t kUser = 14 - 3, kSystem = 15 - 3, kStart = 22 - 3, kResident = 24 - 3;
  // Resident pages are the furthest field read, at index 21, so at least 22 words are needed; this
  // one check covers all four lookups.
  if (fields.size() <= kResident) return std::nullopt;
  const auto user = parseNumber(fields[kUser]);
  const auto system = parseNumber(fields[kSystem]);
  const auto start = parseNumber(fields[kStart]);
  const auto resident = parseNumber(fields[kResident]);
  // One field that is no number drops the whole result, so a caller never mixes figures read with
  // the zero defaults of ProcessStat.
  if (!user || !system || !start || !resident) return std::nullopt;
  return ProcessStat{*user, *system, *start, *resident};
}

// Goes line by line and stops at the first that consists of exactly two words, the first being
// "btime". If its number does not parse, the result is empty and no later line is tried.
std::optional<double> parseBootTime(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the end of the text.
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = words(text.substr(at, end - at));
    if (fields.size() == 2 && fields[0] == "btime") return parseNumber(fields[1]);
    // Steps over the newline. After a last line without one, this lands past the end of the text
    // and the loop stops.
    at = end + 1;
  }
  return std::nullopt;
}

// Each figure is set only when its own source could be read, so a caller must check them one by
// one.
ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  // sysconf gives -1 on failure, which is why both values are tested for being above zero before
  // use.
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto statText = readSmallFile("/proc/self/stat", 4096);
  const std::optional<ProcessStat> stat = statText ? parseProcessStat(*statText) : std::nullopt;
  // Ticks divided by ticks per second: 250 user and 50 system ticks at 100 a second make 3
  // seconds.
  if (stat && ticksPerSecond > 0) figures.cpuSeconds = (stat->userTicks + stat->systemTicks) / ticksPerSecond;
  // The kernel counts resident memory in pages: 2000 pages of 4096 bytes make 8192000 bytes.
  if (stat && pageBytes > 0) figures.residentBytes = stat->residentPages * pageBytes;
  // readSmallFile() has closed its file by now, so this count does not include it.
  figures.openFds = countOpenDescriptors();
  figures.maxFds = descriptorLimit();
  // Passes stat on even when it is empty, since a start time kept from an earlier call needs
  // neither argument.
  figures.startTimeSeconds = startTimeSeconds(stat, ticksPerSecond);
  return figures;
}

}  // namespace zindle
