/*
 * Turns the stats option's value into a store object: resolveStatsTarget reads the value from a
 * file if asked, parseStatsTarget picks the database by prefix, and makeStatsStore builds the
 * store for that choice.
 */
#include "history/postgres_stats_store.h"
#include "history/sqlite_stats_store.h"

#include <fstream>

namespace zindle {

bool parseStatsTarget(const std::string& value, StatsTarget& target, std::string& error) {
  if (value == "off") {
    target = {StatsTarget::Kind::off, ""};
  } else if (value.rfind("sqlite:", 0) == 0 && value.size() > 7) {
    // "sqlite:" is 7 characters, so "sqlite:a.db" leaves "a.db"; a bare "sqlite:" has no path and
    // ends in the error below.
    target = {StatsTarget::Kind::sqlite, value.substr(7)};
  } else if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0) {
    // The scheme stays in, since the whole value is the connection string.
    target = {StatsTarget::Kind::postgresql, value};
  } else {
    error = "The stats option takes off, sqlite:PATH, postgresql://... or @FILE holding one of them.";
    return false;
  }
  return true;
}

bool resolveStatsTarget(const std::string& option, StatsTarget& target, std::string& error) {
  if (option.rfind("@", 0) != 0) return parseStatsTarget(option, target, error);
  std::ifstream file(option.substr(1));
  std::string value;
  // An empty file fails here; an empty first line is read, then refused by the parser.
  if (!file || !std::getline(file, value)) {
    error = "cannot read the stats connection file " + option.substr(1);
    return false;
  }
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  // The file's content is a secret: the error does not quote it.
  std::string ignored;
  if (parseStatsTarget(value, target, ignored)) return true;
  error = "the stats connection file " + option.substr(1) + " names no database";
  return false;
}

std::unique_ptr<StatsStore> makeStatsStore(const StatsTarget& target) {
  switch (target.kind) {
    case StatsTarget::Kind::sqlite:
      return std::make_unique<SqliteStatsStore>(target.location);
    case StatsTarget::Kind::postgresql:
      return std::make_unique<PostgresStatsStore>(target.location);
    case StatsTarget::Kind::off:
      break;
  }
  // Off has no store, so callers must expect null.
  return nullptr;
}

}  // namespace zindle
