#include "base/server_log.h"

#include <algorithm>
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

void StandardOutput::writeLfLine(const std::string& utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::tm SystemLocalTime::now() {
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

LogTime SystemLocalTime::nowWithMilliseconds() {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  LogTime when;
  const std::time_t seconds = real.tv_sec;
  localtime_r(&seconds, &when.local);
  when.milliseconds = static_cast<int32_t>(real.tv_nsec / 1000000);
  return when;
}

Text datedLine(const std::tm& when, TextView text) {
  auto twoDigits = [](int value) {
    Text digits = formatInteger(value);
    return value < 10 && value >= 0 ? U"0" + digits : digits;
  };
  Text line = formatInteger(when.tm_year + 1900);
  // tm_mon counts from 0 and tm_year from 1900: a year of 124 and a month of 2 give "2024 / 03".
  line += U" / " + twoDigits(when.tm_mon + 1) + U" / " + twoDigits(when.tm_mday);
  line += U" - " + formatInteger(when.tm_hour) + U":" + formatInteger(when.tm_min) + U":" + formatInteger(when.tm_sec);
  line += U" :: ";
  line += text;
  return line;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::info:
      break;
  }
  return "info";
}

namespace {

// A JSON string of the text as the log shows it: control characters made
// "?" first, so only the quote and the backslash are left to escape.
void appendJsonString(std::string& out, TextView text) {
  Text escaped;
  escaped.reserve(text.size() + 2);
  for (char32_t c : withoutControlCharacters(text)) {
    if (c == U'"' || c == U'\\') escaped += U'\\';
    escaped += c;
  }
  out += '"';
  appendUtf8(escaped, out);
  out += '"';
}

// ,"key": then the value as a JSON string.
void appendMember(std::string& out, const char* key, TextView value) {
  out += ",\"";
  out += key;
  out += "\":";
  appendJsonString(out, value);
}

}  // namespace

std::string rfc3339Time(const LogTime& when) {
  const std::tm& t = when.local;
  // Whole minutes: a zone's offset in seconds (local mean time before 1900)
  // has no place in RFC 3339. A leap second's 60 stays: RFC 3339 allows it.
  const long offset = t.tm_gmtoff / 60;
  const long minutes = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, std::clamp(when.milliseconds, 0, 999),
                offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
  return text;
}

std::string jsonLogLine(const LogTime& when, TextView text, const LogFields& fields) {
  std::string out = "{\"time\":\"";
  out += rfc3339Time(when);
  out += "\",\"level\":\"";
  out += levelName(fields.level);
  out += '"';
  appendMember(out, "text", text);
  if (fields.slot) {
    out += ",\"slot\":";
    out += std::to_string(*fields.slot);
  }
  if (fields.name) appendMember(out, "name", clippedForLog(*fields.name));
  if (!fields.address.empty()) appendMember(out, "address", fromUtf8(fields.address, InvalidUtf8::questionMark));
  if (!fields.map.empty()) appendMember(out, "map", fields.map);
  if (!fields.label.empty()) appendMember(out, "label", fromUtf8(fields.label, InvalidUtf8::questionMark));
  out += '}';
  return out;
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
                     U"): writing on to the one already open",
                 {.level = LogLevel::error});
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

void ServerLog::logLine(TextView text) { logLine(text, LogFields{}); }

void ServerLog::logLine(TextView text, const LogFields& fields) {
  if (echo_ != 1 && logging_ != 1) return;
  if (format_ == LogFormat::json) {
    // One reading of the clock for both, so the file's line and the
    // console's object never differ by a second.
    const LogTime when = time_.nowWithMilliseconds();
    if (echo_ == 1) console_.writeLfLine(jsonLogLine(when, text, fields));
    if (logging_ == 1) writeFile(datedLine(when.local, withoutControlCharacters(text)));
    return;
  }
  Text line = datedLine(time_.now(), withoutControlCharacters(text));
  if (echo_ == 1) console_.writeLine(toUtf8(line));
  if (logging_ == 1) writeFile(line);
}

void ServerLog::printConsole(TextView text) { printConsole(text, LogFields{}); }

void ServerLog::printConsole(TextView text, const LogFields& fields) {
  if (format_ == LogFormat::json) {
    console_.writeLfLine(jsonLogLine(time_.nowWithMilliseconds(), text, fields));
    return;
  }
  console_.writeLine(toUtf8(withoutControlCharacters(text)));
}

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
