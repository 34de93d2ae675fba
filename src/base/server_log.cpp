#include "base/server_log.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/numbers.h"

namespace zindle {

void StandardOutput::writeLine(const std::string& utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputs("\r\n", stdout);
  std::fflush(stdout);
}

std::tm SystemLocalTime::now() {
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

Text datedLine(const std::tm& when, TextView text) {
  auto twoDigits = [](int value) {
    Text digits = formatInteger(value);
    return value < 10 && value >= 0 ? U"0" + digits : digits;
  };
  Text line = formatInteger(when.tm_year + 1900);
  line += U" / " + twoDigits(when.tm_mon + 1) + U" / " + twoDigits(when.tm_mday);
  line += U" - " + formatInteger(when.tm_hour) + U":" + formatInteger(when.tm_min) + U":" + formatInteger(when.tm_sec);
  line += U" :: ";
  line += text;
  return line;
}

ServerLog::ServerLog(const int64_t& echo, const int64_t& logging, ConsoleOutput& console, LocalTimeSource& time)
    : echo_(echo), logging_(logging), console_(console), time_(time) {}

ServerLog::~ServerLog() { close(); }

namespace {

// Opened for reading and writing, created when missing; every write goes to
// the end. Up to 4096 bytes wait in memory; the re-open every 5000 ms
// flushes them.
std::FILE* openLogFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a+b");
  if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, 4096);
  return file;
}

}  // namespace

void ServerLog::open(const std::string& path) {
  close();
  path_ = path;
  reopenFailureSaid_ = false;
  if (path_.empty()) return;
  file_ = openLogFile(path_);
  if (file_ == nullptr && shortage_ != nullptr) shortage_->noteIfShortage(errno);
}

void ServerLog::reopen() {
  if (path_.empty()) return;
  std::FILE* fresh = openLogFile(path_);
  if (fresh == nullptr) {
    const int error = errno;
    if (shortage_ != nullptr) shortage_->noteIfShortage(error);
    // Without a file open so far, lines for the file are dropped, as after
    // a failed first open, and the next re-open tries again.
    if (file_ == nullptr || reopenFailureSaid_) return;
    reopenFailureSaid_ = true;
    printConsole(U"Could not re-open the log file " + fromUtf8(path_, InvalidUtf8::questionMark) + U" (" +
                 fromUtf8(std::strerror(error), InvalidUtf8::questionMark) +
                 U"): writing on to the one already open");
    return;
  }
  close();
  file_ = fresh;
  reopenFailureSaid_ = false;
}

void ServerLog::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void ServerLog::logLine(TextView text) {
  if (echo_ != 1 && logging_ != 1) return;
  Text line = datedLine(time_.now(), withoutControlCharacters(text));
  if (echo_ == 1) console_.writeLine(toUtf8(line));
  if (logging_ == 1) writeFile(line);
}

void ServerLog::printConsole(TextView text) { console_.writeLine(toUtf8(withoutControlCharacters(text))); }

void ServerLog::logFileOnly(TextView text) {
  if (logging_ != 1) return;
  writeFile(datedLine(time_.now(), withoutControlCharacters(text)));
}

void ServerLog::writeFile(const Text& line) {
  if (file_ == nullptr) return;
  std::string bytes = toUtf8(line);
  bytes += "\r\n";
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
}

}  // namespace zindle
