// The dated log: every report of the server goes through logLine, to the
// console when echo is 1 and to the log file when logging is 1. Both
// switches are the settings' own, read at every line, so a configuration read
// after the log was made takes effect at once.
//
// The console has two formats. The classic one prints the dated line, as the
// log file always has it. The JSON one, for log collectors, prints one JSON
// object a line, ended by LF alone: the time in RFC 3339 with its zone, a
// level, the text, and what the line is about where the caller says so (a
// slot, a player's name, an address, a map, a label for a line that is a bare
// value). The text is the same in both, control characters made "?", so a
// name can forge a line in neither; the fields never change the classic line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/descriptor_shortage.h"
#include "base/text.h"

namespace zindle {

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes the line followed by CR LF and flushes it.
  virtual void writeLine(const std::string& utf8) = 0;
  // Writes the line followed by LF alone, as readers of JSON lines expect,
  // and flushes it. An output without line ends of its own (a test's) takes
  // it as any line.
  virtual void writeLfLine(const std::string& utf8) { writeLine(utf8); }
};

class StandardOutput final : public ConsoleOutput {
 public:
  void writeLine(const std::string& utf8) override;
  void writeLfLine(const std::string& utf8) override;
};

// The local time of a line, with the zone's offset from UTC (tm_gmtoff) and
// the milliseconds, which only the JSON lines show.
struct LogTime {
  std::tm local{};
  int32_t milliseconds = 0;
};

class LocalTimeSource {
 public:
  virtual ~LocalTimeSource() = default;
  virtual std::tm now() = 0;
  // A source that knows no milliseconds says 0.
  virtual LogTime nowWithMilliseconds() { return {now(), 0}; }
};

class SystemLocalTime final : public LocalTimeSource {
 public:
  std::tm now() override;
  LogTime nowWithMilliseconds() override;
};

// "2024 / 03 / 05 - 14:7:9 :: text"
Text datedLine(const std::tm& when, TextView text);

// A line's level, in the JSON format only. Kept to three, each with one
// meaning: error, something the server could not do (a socket, a file, a
// map, a ban that could not be made, read or written); warning, the server
// goes on but an operator may want to look (a client refused, limited or
// misbehaving, a bad remote password, a fair-play verdict, data dropped);
// info, everything else. Lines say info unless their caller says otherwise.
enum class LogLevel { info, warning, error };
const char* levelName(LogLevel level);

enum class LogFormat { classic, json };

// What a line is about, as its JSON object's members; the classic line is
// the text alone whatever they say. Every member has an initializer, so that
// a line names only what it has ({.level = LogLevel::error, .map = name}).
// Views, read only during the call that logs the line: the fields cost the
// dozens of places that log nothing to build or to destroy.
struct LogFields {
  LogLevel level = LogLevel::info;
  std::optional<int64_t> slot{};    // a player slot
  std::optional<TextView> name{};   // that player's name (the client's own text, clipped when written)
  std::string_view address{};       // an IPv4 address; empty: none
  TextView map{};                   // a map's name; empty: none
  // What a line that is a bare value means ("camping distance"); empty:
  // none.
  std::string_view label{};
};

// "2024-03-05T14:07:09.250+01:00": RFC 3339, the local time with its offset.
std::string rfc3339Time(const LogTime& when);
// One JSON object, without a line end: time, level, text, then the fields
// that are set, in that order. Every text member has its control characters
// made "?" (as the classic line has) and is escaped, so that no name, map or
// chat line can end the object or the line.
std::string jsonLogLine(const LogTime& when, TextView text, const LogFields& fields);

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

  // The console's format; classic until told.
  void setFormat(LogFormat format) { format_ = format; }
  LogFormat format() const { return format_; }

  void logLine(TextView text);
  void logLine(TextView text, const LogFields& fields);
  // Undated on the classic console; in JSON, an object like any line's.
  void printConsole(TextView text);
  void printConsole(TextView text, const LogFields& fields);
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
  LogFormat format_ = LogFormat::classic;
  std::string path_;
  std::FILE* file_ = nullptr;
  bool reopenFailureSaid_ = false;
  DescriptorShortage* shortage_ = nullptr;
};

}  // namespace zindle
