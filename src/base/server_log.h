// The dated log: every report of the server goes through logLine, to the
// console when echo is 1 and to the log file when logging is 1. Both
// switches are the settings' own, read at every line, so a configuration read
// after the log was made takes effect at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/descriptor_shortage.h"
#include "base/text.h"

namespace zindle {

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes the line followed by CR LF and flushes it.
  virtual void writeLine(const std::string& utf8) = 0;
};

class StandardOutput final : public ConsoleOutput {
 public:
  void writeLine(const std::string& utf8) override;
};

class LocalTimeSource {
 public:
  virtual ~LocalTimeSource() = default;
  virtual std::tm now() = 0;
};

class SystemLocalTime final : public LocalTimeSource {
 public:
  std::tm now() override;
};

// "2024 / 03 / 05 - 14:7:9 :: text"
Text datedLine(const std::tm& when, TextView text);

class ServerLog {
 public:
  ServerLog(const int64_t& echo, const int64_t& logging, ConsoleOutput& console, LocalTimeSource& time);
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Opens (creating it) positioned at its end; a failure drops file lines
  // until the next reopen.
  void open(const std::string& path);
  // Opens the path anew, then closes the file open so far (flushing it). A
  // failed open keeps the file open so far and says so once on the console,
  // until an open succeeds again: closing first would give its descriptor
  // away, and when descriptors run short another thread takes it and the
  // log loses every line until a later re-open finds one free.
  void reopen();
  void close();
  bool isOpen() const { return file_ != nullptr; }

  void logLine(TextView text);
  void printConsole(TextView text);
  // The dated line to the log file only, when logging is 1.
  void logFileOnly(TextView text);

  // Where a re-open that finds no descriptor free is noted.
  void setDescriptorShortage(DescriptorShortage* shortage) { shortage_ = shortage; }

 private:
  void writeFile(const Text& line);

  const int64_t& echo_;
  const int64_t& logging_;
  ConsoleOutput& console_;
  LocalTimeSource& time_;
  std::string path_;
  std::FILE* file_ = nullptr;
  bool reopenFailureSaid_ = false;
  DescriptorShortage* shortage_ = nullptr;
};

}  // namespace zindle
