#include "bansync/postgres_ban_store.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "history/libpq_library.h"
#include "history/postgres_stats_store.h"

namespace zindle {

namespace {

const LibpqLibrary& pq() { return *libpqLibrary(); }

// Servers may start at once on an empty database; the lock (another than
// the matches' tables take) lets one create the table while the others wait.
// The table is the bans' alone: a server of an older release, sharing the
// database for its matches, never reads it.
constexpr const char* kSchema = R"(
SELECT pg_advisory_xact_lock(7460292);
CREATE TABLE IF NOT EXISTS bans (
  address text PRIMARY KEY, reason text NOT NULL, banned_by text NOT NULL, banned_at timestamptz NOT NULL,
  until timestamptz);
)";

struct ResultFree {
  void operator()(PGresult* result) const { pq().clear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Every value as text, bound: the reason is an operator's own words.
Result run(pg_conn* db, const char* sql, std::initializer_list<std::string> values) {
  std::vector<const char*> pointers;
  for (const std::string& value : values) pointers.push_back(value.c_str());
  return Result(
      pq().execParams(db, sql, static_cast<int>(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0));
}

bool succeeded(pg_conn* db, const Result& result, std::string& error) {
  const ExecStatusType status = result ? pq().resultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  error = result ? pq().resultErrorMessage(result.get()) : pq().errorMessage(db);
  error = error.substr(0, error.find('\n'));
  while (!error.empty() && error.back() == ' ') error.pop_back();
  return false;
}

bool execute(pg_conn* db, const char* sql, std::string& error) {
  return succeeded(db, Result(pq().exec(db, sql)), error);
}

std::string cell(const Result& result, int row, int column) {
  return std::string(pq().getvalue(result.get(), row, column),
                     static_cast<size_t>(pq().getlength(result.get(), row, column)));
}

}  // namespace

// The matches' store says where a connection string points without its
// password; made here for that alone, it connects to nothing.
PostgresBanStore::PostgresBanStore(std::string connection)
    : connection_(std::move(connection)), target_(PostgresStatsStore(connection_).target()) {}

PostgresBanStore::~PostgresBanStore() { disconnect(); }

void PostgresBanStore::disconnect() {
  if (db_ != nullptr) pq().finish(db_);
  db_ = nullptr;
}

bool PostgresBanStore::connect(std::string& error) {
  disconnect();
  if (libpqLibrary() == nullptr) {
    error = "libpq.so.5 cannot be loaded";
    return false;
  }
  // The operator's string first; the time limits after it win over its own.
  // Notices (a table that exists already) would go to standard error.
  const char* keywords[] = {"dbname", "connect_timeout", "options", "application_name", nullptr};
  const char* values[] = {connection_.c_str(), "5", "-c statement_timeout=5000 -c client_min_messages=warning",
                          "zindle-server bans", nullptr};
  db_ = pq().connectdbParams(keywords, values, 1);
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = db_ != nullptr ? pq().errorMessage(db_) : "out of memory";
    error = error.substr(0, error.find('\n'));
    disconnect();
    return false;
  }
  if (!execute(db_, "SET client_encoding = 'UTF8'", error) || !execute(db_, "BEGIN", error) ||
      !execute(db_, kSchema, error) || !execute(db_, "COMMIT", error)) {
    disconnect();
    return false;
  }
  return true;
}

BanWriteOutcome PostgresBanStore::write(const BanChange& change, const std::string& serverId, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return BanWriteOutcome::unavailable;
  }
  Result result;
  if (change.lifted) {
    result = run(db_, "DELETE FROM bans WHERE address = $1", {change.address});
  } else {
    result = run(db_,
                 "INSERT INTO bans (address, reason, banned_by, banned_at, until) VALUES ($1, $2, $3, "
                 "to_timestamp($4::bigint / 1000.0), "
                 "CASE WHEN $5::bigint = 0 THEN NULL ELSE to_timestamp($5::bigint / 1000.0) END) "
                 "ON CONFLICT (address) DO UPDATE SET reason = EXCLUDED.reason, banned_by = EXCLUDED.banned_by, "
                 "banned_at = EXCLUDED.banned_at, until = EXCLUDED.until",
                 {change.address, change.reason, serverId + " (" + change.by + ")", std::to_string(change.atUnixMs),
                  std::to_string(change.untilUnixMs)});
  }
  if (succeeded(db_, result, error)) return BanWriteOutcome::written;
  const char* code = result ? pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  return code != nullptr && sqlstateRefusesContent(code) ? BanWriteOutcome::refused : BanWriteOutcome::unavailable;
}

bool PostgresBanStore::readActive(int64_t limit, std::vector<FleetBanRow>& rows, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  // What other servers wrote is clipped: it goes into this one's memory,
  // bounded by the number of rows and their length, and into its operator's
  // answers.
  Result read = run(db_,
                    "SELECT address, left(banned_by, 100), left(reason, 100), "
                    "COALESCE(floor(extract(epoch FROM until) * 1000)::bigint, 0) FROM bans "
                    "WHERE until IS NULL OR until > now() ORDER BY address LIMIT $1",
                    {std::to_string(limit)});
  if (!succeeded(db_, read, error)) return false;
  rows.clear();
  for (int row = 0; row < pq().ntuples(read.get()); ++row) {
    rows.push_back({cell(read, row, 0), std::strtoll(pq().getvalue(read.get(), row, 3), nullptr, 10),
                    cell(read, row, 1), cell(read, row, 2)});
  }
  return true;
}

}  // namespace zindle
