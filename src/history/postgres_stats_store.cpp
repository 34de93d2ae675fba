/*
 * Keeps ended matches and checkpoints of matches in play in PostgreSQL, and reads ranks and match
 * lists back, over one libpq connection held in db_. connect comes first: it opens the session,
 * creates or extends the tables and checks their version, while the reads and writes answer "not
 * connected" instead of connecting themselves. writeMatch and keepLost each open a transaction and
 * share insertMatch, which stores the match with its rows and removes its checkpoint in that same
 * transaction. A failed write is sorted by its SQLSTATE into refused (the content will not go in)
 * or unavailable (worth another try). The public reads fill a local value and hand it over only
 * once every query has succeeded, so a failure leaves the caller's data as it was.
 */
#include "history/postgres_stats_store.h"


#include <initializer_list>
#include <memory>

#include "history/libpq_library.h"
#include "history/match_spool.h"

namespace zindle {

namespace {

// Called only where a connection exists, or after libpqLibrary() answered.
const LibpqLibrary& pq() { return *libpqLibrary(); }

// Two servers may start at once on an empty database; the lock lets one
// create the tables while the other waits.
constexpr const char* kSchema = R"(
SELECT pg_advisory_xact_lock(7460291);
CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS matches (
  id uuid PRIMARY KEY, server text NOT NULL, map text NOT NULL, map_sha3 text NOT NULL, mode text NOT NULL,
  started_at timestamptz NOT NULL, ended_at timestamptz NOT NULL, end_reason text NOT NULL,
  team_kills bigint NOT NULL, winner text NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS matches_ended_at ON matches (ended_at);
CREATE TABLE IF NOT EXISTS match_players (
  match_id uuid NOT NULL REFERENCES matches (id), name text NOT NULL, team bigint NOT NULL, kills bigint NOT NULL,
  deaths bigint NOT NULL, captures bigint NOT NULL, seconds_played bigint NOT NULL, at_end boolean NOT NULL,
  rounds_won bigint NOT NULL DEFAULT 0, PRIMARY KEY (match_id, name));
CREATE INDEX IF NOT EXISTS match_players_name ON match_players (name);
CREATE TABLE IF NOT EXISTS match_rounds (
  match_id uuid NOT NULL REFERENCES matches (id), number bigint NOT NULL, ended_at timestamptz NOT NULL,
  winner_name text NOT NULL, winner_team bigint NOT NULL, PRIMARY KEY (match_id, number));
CREATE TABLE IF NOT EXISTS match_unlisted (
  match_id uuid PRIMARY KEY REFERENCES matches (id), players bigint NOT NULL, kills bigint NOT NULL,
  deaths bigint NOT NULL, captures bigint NOT NULL, seconds_played bigint NOT NULL, rounds bigint NOT NULL);
CREATE TABLE IF NOT EXISTS match_refusals (
  match_id uuid NOT NULL REFERENCES matches (id), name text NOT NULL, check_name text NOT NULL,
  refused bigint NOT NULL, PRIMARY KEY (match_id, name, check_name));
INSERT INTO schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
)";

// Columns that came later, added to a database an older server made, with
// the defaults that say what an older server's rows mean (no winner said,
// no rounds won): older servers of a fleet go on writing and reading every
// column they know. Looked up first, so that a start on a database that has
// them takes no table lock. Then the ranks' index, which replaces the one
// without rounds_won (match_players_totals), made once.
constexpr const char* kLaterColumns = R"(
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
                 AND table_name = 'matches' AND column_name = 'winner') THEN
    ALTER TABLE matches ADD COLUMN winner text NOT NULL DEFAULT '';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
                 AND table_name = 'match_players' AND column_name = 'rounds_won') THEN
    ALTER TABLE match_players ADD COLUMN rounds_won bigint NOT NULL DEFAULT 0;
  END IF;
END $$;
CREATE INDEX IF NOT EXISTS match_players_ranks ON match_players (name, kills, deaths, captures, rounds_won);
DROP INDEX IF EXISTS match_players_totals;
)";

// The match in play, one row a match with the whole record as a spool line
// (record), so that a checkpoint is one statement. Apart from the matches,
// which every rank and list reads: a checkpoint is never counted, and older
// servers of a fleet, which neither know nor need the table, are not
// disturbed by it (it came later, without a version of its own). written_at
// is the database's clock at the write: the same for every server, however
// their own clocks differ.
constexpr const char* kCheckpointSchema = R"(
CREATE TABLE IF NOT EXISTS match_checkpoints (
  id uuid PRIMARY KEY, server text NOT NULL, map text NOT NULL, mode text NOT NULL,
  started_at timestamptz NOT NULL, written_at timestamptz NOT NULL, record text NOT NULL);
)";

// A checkpoint not written again for $2 milliseconds.
constexpr const char* kStale = "written_at < now() - $2::bigint * interval '1 millisecond'";

// A to_char pattern: the parts in double quotes come out literally, giving for example
// 2024-05-01T09:07:03Z, in whole seconds. The Z is true only because the queries convert with AT
// TIME ZONE 'UTC' first.
constexpr const char* kIso = "YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"";

// Lets every early return free its result. unique_ptr does not call the deleter for a null
// pointer, so a call that gave no result needs no special case.
struct ResultFree {
  void operator()(PGresult* result) const { pq().clear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Every value as text, bound; PostgreSQL converts it to the column's type.
Result run(pg_conn* db, const std::string& sql, std::initializer_list<std::string> values) {
  // These point into the caller's strings, which live until the full call expression ends, so they
  // hold for the whole of execParams.
  std::vector<const char*> pointers;
  for (const std::string& value : values) pointers.push_back(value.c_str());
  // With no types given the server infers them from the statement, and null lengths and formats
  // mean text both ways. execParams takes a single statement, so the schema scripts go through
  // execute instead.
  return Result(pq().execParams(db, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(), nullptr,
                             nullptr, 0));
}

// No result at all counts as a failure, and the message then comes from the connection. error is
// written only on failure, so a success keeps what the caller had in it.
bool succeeded(pg_conn* db, const Result& result, std::string& error) {
  const ExecStatusType status = result ? pq().resultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  error = result ? pq().resultErrorMessage(result.get()) : pq().errorMessage(db);
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return false;
}

// The SQLSTATE of a failed result; empty when there is none (the
// connection went).
std::string sqlstateOf(const Result& result) {
  // An empty code is not a refusal to sqlstateRefusesContent, so a write that lost its connection
  // ends as unavailable and can be tried again.
  if (!result) return std::string();
  const char* code = pq().resultErrorField(result.get(), PG_DIAG_SQLSTATE);
  return code != nullptr ? code : std::string();
}

// exec takes several statements in one string, as the schema scripts need. It stops at the first
// that fails and returns that one's result, so checking the one result covers the whole script.
bool execute(pg_conn* db, const char* sql, std::string& error) {
  return succeeded(db, Result(pq().exec(db, sql)), error);
}

// An SQL NULL reads as an empty string here.
std::string cell(const Result& result, int row, int column) {
  return std::string(pq().getvalue(result.get(), row, column),
                     static_cast<size_t>(pq().getlength(result.get(), row, column)));
}

// The sums arrive as decimal text, as SUM over bigint is numeric in PostgreSQL. strtoll stops at
// the limits of the 64-bit range for a larger total, and gives 0 for a NULL.
int64_t number(const Result& result, int row, int column) {
  return std::strtoll(pq().getvalue(result.get(), row, column), nullptr, 10);
}

// Where the connection string points, without the password.
std::string describe(const std::string& connection) {
  // The constructor calls this before any connect, so the library may not have been looked for
  // yet; pq() dereferences its pointer without a check.
  if (libpqLibrary() == nullptr) return "PostgreSQL (libpq.so.5 cannot be loaded)";
  char* error = nullptr;
  PQconninfoOption* options = pq().conninfoParse(connection.c_str(), &error);
  // The parser sets error only when it fails; on success this frees a null pointer, which libpq
  // allows. The text returned for a bad string repeats nothing from it.
  pq().freemem(error);
  if (options == nullptr) return "PostgreSQL (an unreadable connection string)";
  std::string host;
  std::string port;
  std::string database;
  std::string user;
  // The array ends at an entry with a null keyword. Parsing fills in only what the string itself
  // sets, so a null val means not given. "host=db port=5433 dbname=stats user=z" becomes
  // "PostgreSQL database stats on db:5433 as z"; a port without a host is not shown.
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string keyword = option->keyword;
    if (keyword == "host") host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") database = option->val;
    if (keyword == "user") user = option->val;
  }
  pq().conninfoFree(options);
  std::string text = "PostgreSQL database " + (database.empty() ? std::string("(default)") : database);
  if (!host.empty()) text += " on " + host + (port.empty() ? "" : ":" + port);
  if (!user.empty()) text += " as " + user;
  return text;
}

}  // namespace

// The first two characters of a SQLSTATE are its class: 22 is bad data, 23 a broken constraint, 54
// a program limit. These would fail the same way on every try. So 23505 (duplicate key) is true,
// while 57014 (cancelled, as by the statement timeout), 40001 (serialization) and an empty code
// are false.
bool sqlstateRefusesContent(const std::string& sqlstate) {
  if (sqlstate.size() != 5) return false;
  const std::string kind = sqlstate.substr(0, 2);
  return kind == "22" || kind == "23" || kind == "54";
}

// describe reads the member, the parameter being moved from by then, so connection_ has to be
// declared before target_ in the class: members are initialised in declaration order. No
// connection is opened here.
PostgresStatsStore::PostgresStatsStore(std::string connection)
    : connection_(std::move(connection)), target_(describe(connection_)) {}

PostgresStatsStore::~PostgresStatsStore() { disconnect(); }

// A connection that failed to open still has an object to finish, so this is called on failures
// too. Setting db_ to null makes a second call do nothing and the other methods answer "not
// connected". readLimitMs_ stays, for the next connect.
void PostgresStatsStore::disconnect() {
  if (db_ != nullptr) pq().finish(db_);
  db_ = nullptr;
}

// Drops any connection it had, then returns true only with the tables ready and their version
// accepted. Each failure path leaves db_ null, so no method can work on a half-prepared session.
bool PostgresStatsStore::connect(std::string& error) {
  disconnect();
  if (libpqLibrary() == nullptr) {
    error = "libpq.so.5 cannot be loaded";
    return false;
  }
  // The operator's string first; the time limits after it win over its own.
  // Notices (a table that exists already) would go to standard error.
  const char* keywords[] = {"dbname", "connect_timeout", "options", "application_name", nullptr};
  const char* values[] = {connection_.c_str(), "5", "-c statement_timeout=10000 -c client_min_messages=warning",
                          "zindle-server", nullptr};
  // The 1 makes libpq expand the dbname value as a whole connection string; otherwise it would all
  // be taken for a database's name. The two arrays run in parallel and both end at their null.
  db_ = pq().connectdbParams(keywords, values, 1);
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    // connectdbParams gives null only when it could not allocate the connection; other failures
    // leave an object that holds the message.
    error = db_ != nullptr ? pq().errorMessage(db_) : "out of memory";
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    disconnect();
    return false;
  }
  // One transaction spans all three scripts and the version check, because the advisory lock taken
  // by kSchema lasts until the transaction ends. Without it the lock would go after the first
  // script.
  if (!execute(db_, "SET client_encoding = 'UTF8'", error) || !execute(db_, "BEGIN", error)) {
    disconnect();
    return false;
  }
  // kSchema goes first: it takes the lock, and it makes the tables that kLaterColumns looks up and
  // alters.
  bool ok = execute(db_, kSchema, error) && execute(db_, kCheckpointSchema, error) &&
            execute(db_, kLaterColumns, error);
  if (ok) {
    Result version(pq().exec(db_, "SELECT MAX(version) FROM schema_version"));
    ok = succeeded(db_, version, error);
    // Checked before COMMIT, so a database of a later version is left without the changes made
    // above. A version equal to kStatsSchemaVersion or lower passes.
    if (ok && number(version, 0, 0) > kStatsSchemaVersion) {
      error = "the tables are of a later version (" + cell(version, 0, 0) + ") than this server reads";
      ok = false;
    }
  }
  // On failure there is no ROLLBACK: closing the connection makes the server undo what was not
  // committed, and releases the lock.
  if (!ok || !execute(db_, "COMMIT", error)) {
    disconnect();
    return false;
  }
  // A new session starts with the 10000 ms of the options above, so a limit set earlier has to be
  // set again after each reconnect.
  if (readLimitMs_ > 0) limitReads(readLimitMs_);
  return true;
}

// Remembers the limit even with no connection, and connect applies it later. The setting belongs
// to the session, so it holds for every later statement on it, not for one read. Zero or less goes
// back to the 10000 ms that connect starts with.
void PostgresStatsStore::limitReads(int64_t milliseconds) {
  readLimitMs_ = milliseconds;
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) return;
  std::string ignored;
  const std::string limit = std::to_string(milliseconds > 0 ? milliseconds : 10000);
  execute(db_, ("SET statement_timeout = " + limit).c_str(), ignored);
}

// Needs a transaction the caller has opened, and neither commits nor rolls back. After false the
// transaction is aborted and the caller must roll it back. fresh tells a match stored now from one
// that was there already; both return true, and both remove the checkpoint.
bool PostgresStatsStore::insertMatch(const MatchRecord& match, bool& fresh, std::string& error,
                                     std::string& sqlstate) {
  // Runs one statement; false, with its error and SQLSTATE, when it failed.
  const auto step = [&](const Result& result) {
    if (succeeded(db_, result, error)) return true;
    sqlstate = sqlstateOf(result);
    return false;
  };
  // The matches row goes in first because the other tables refer to it by foreign key.
  Result inserted = run(db_,
                        "INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, "
                        "team_kills, winner) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                        "ON CONFLICT (id) DO NOTHING",
                        {match.id, match.server, match.map, match.mapSha3, match.mode, match.startedAt,
                         match.endedAt, match.endReason, std::to_string(match.teamKills), match.winner});
  // A known id is no error with DO NOTHING: the statement succeeds with no row inserted, so
  // cmdTuples gives "0" and fresh is false. The inserts below are then skipped, as they would
  // collide with the rows already stored.
  bool ok = step(inserted);
  // Nothing new: the match was written before its answer was lost.
  fresh = ok && std::string(pq().cmdTuples(inserted.get())) == "1";
  // Stops at the first failure. PostgreSQL refuses every further statement of an aborted
  // transaction with a code of its own, which would replace the SQLSTATE that says why the match
  // failed. Name and match form the key, so a name listed twice fails with 23505 and the whole
  // match is refused.
  for (size_t i = 0; fresh && ok && i < match.players.size(); ++i) {
    const MatchPlayer& p = match.players[i];
    ok = step(run(db_,
                  "INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, "
                  "at_end, rounds_won) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                  {match.id, p.name, std::to_string(p.team), std::to_string(p.kills), std::to_string(p.deaths),
                   std::to_string(p.captures), std::to_string(p.secondsPlayed), p.atEnd ? "true" : "false",
                   std::to_string(p.roundsWon)}));
  }
  // The number is part of the key, so two rounds of a match with the same number would get the
  // whole match refused.
  for (size_t i = 0; fresh && ok && i < match.rounds.size(); ++i) {
    const MatchRound& r = match.rounds[i];
    ok = step(run(db_,
                  "INSERT INTO match_rounds (match_id, number, ended_at, winner_name, winner_team) "
                  "VALUES ($1, $2, $3, $4, $5)",
                  {match.id, std::to_string(roundNumber(match, i)), r.endedAt, r.winnerName,
                   std::to_string(r.winnerTeam)}));
  }
  // The referee's refusals, kept with the match and read by no rank.
  for (size_t i = 0; fresh && ok && i < match.players.size(); ++i) {
    for (const auto& [check, count] : match.players[i].refused) {
      // Leaves the inner loop for the same reason: the first failure's code must survive.
      if (!ok) break;
      ok = step(run(db_, "INSERT INTO match_refusals (match_id, name, check_name, refused) VALUES ($1, $2, $3, $4)",
                    {match.id, match.players[i].name, check, std::to_string(count)}));
    }
  }
  // A match with nothing unlisted gets no row, and readMatches turns the absent row into zeros.
  if (fresh && ok && match.unlisted.any()) {
    const UnlistedRows& u = match.unlisted;
    ok = step(run(db_,
                  "INSERT INTO match_unlisted (match_id, players, kills, deaths, captures, seconds_played, rounds) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  {match.id, std::to_string(u.players), std::to_string(u.kills), std::to_string(u.deaths),
                   std::to_string(u.captures), std::to_string(u.secondsPlayed), std::to_string(u.rounds)}));
  }
  // Its checkpoint goes in the same transaction: never both, never neither.
  if (ok) ok = step(run(db_, "DELETE FROM match_checkpoints WHERE id = $1", {match.id}));
  return ok;
}

// Call only when every statement of the transaction succeeded. COMMIT on an aborted transaction
// rolls back, yet reports a completed command, which would look like success here.
bool PostgresStatsStore::commit(std::string& error, std::string& sqlstate) {
  Result committed(pq().exec(db_, "COMMIT"));
  if (succeeded(db_, committed, error)) return true;
  sqlstate = sqlstateOf(committed);
  return false;
}

// Returns written for a match already stored as well, so the caller can repeat a write whose
// outcome it never learned.
WriteOutcome PostgresStatsStore::writeMatch(const MatchRecord& match, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  if (!execute(db_, "BEGIN", error)) return WriteOutcome::unavailable;
  std::string sqlstate;
  bool fresh = false;
  // If the connection goes during COMMIT, the match may be stored or not. sqlstate is then empty
  // and the outcome unavailable; the next try finds the id if it did go in, and returns written.
  if (insertMatch(match, fresh, error, sqlstate) && commit(error, sqlstate)) return WriteOutcome::written;
  // A separate string, so that a failing ROLLBACK does not overwrite the error that explains the
  // failure.
  std::string ignored;
  execute(db_, "ROLLBACK", ignored);
  return sqlstateRefusesContent(sqlstate) ? WriteOutcome::refused : WriteOutcome::unavailable;
}

// The record must be inProgress, since keepLost takes a stored line that is not for a damaged one.
// Writing again renews written_at, which is what keeps a running match from counting as stale.
WriteOutcome PostgresStatsStore::writeCheckpoint(const MatchRecord& checkpoint, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  // One statement, so a transaction of its own. A match in the database
  // already (its end, or kept as lost) gets no checkpoint again.
  Result upsert = run(db_,
                      "INSERT INTO match_checkpoints (id, server, map, mode, started_at, written_at, record) "
                      "SELECT $1::uuid, $2, $3, $4, $5::timestamptz, now(), $6 "
                      "WHERE NOT EXISTS (SELECT 1 FROM matches WHERE id = $1::uuid) ON CONFLICT (id) DO UPDATE SET "
                      "server = excluded.server, map = excluded.map, mode = excluded.mode, "
                      "started_at = excluded.started_at, written_at = excluded.written_at, record = excluded.record",
                      {checkpoint.id, checkpoint.server, checkpoint.map, checkpoint.mode, checkpoint.startedAt,
                       spoolLine(checkpoint)});
  // No row written is a success too: that is the case of a match already in the database.
  if (succeeded(db_, upsert, error)) return WriteOutcome::written;
  return sqlstateRefusesContent(sqlstateOf(upsert)) ? WriteOutcome::refused : WriteOutcome::unavailable;
}

// Gives the longest unwritten first, at most kStaleCheckpointsRead in one call. It takes no locks,
// so an id may be renewed or gone by the time it is used; keepLost tests the age again for that
// reason.
bool PostgresStatsStore::readStaleCheckpoints(int64_t olderThanMs, std::vector<std::string>& ids,
                                              std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  // kStale has the age fixed as $2, so the row limit has to be $1. With olderThanMs 60000 a row
  // written 61 seconds ago is taken and one of 59 seconds is not; a negative age counts as 0.
  Result stale = run(db_, std::string("SELECT id FROM match_checkpoints WHERE ") + kStale +
                              " ORDER BY written_at, id LIMIT $1",
                     {std::to_string(kStaleCheckpointsRead), std::to_string(std::max<int64_t>(olderThanMs, 0))});
  if (!succeeded(db_, stale, error)) return false;
  std::vector<std::string> read;
  for (int row = 0; row < pq().ntuples(stale.get()); ++row) read.push_back(cell(stale, row, 0));
  ids = std::move(read);
  return true;
}

// Turns one stale checkpoint into an ended match. written with kept set means this call stored it;
// written with kept empty means there was nothing to add, as the checkpoint was gone, fresh again,
// or its match already stored. refused means it cannot be stored, and unavailable that it may be
// tried again.
WriteOutcome PostgresStatsStore::keepLost(const std::string& id, int64_t olderThanMs,
                                          std::optional<MatchRecord>& kept, std::string& error) {
  kept.reset();
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  if (!execute(db_, "BEGIN", error)) return WriteOutcome::unavailable;
  // Locked until the end: a server writing it again waits, and one that
  // wrote it again first makes it fresh, so not found here. Two servers
  // taking it at once: the second waits, then finds it gone.
  std::string sqlstate;
  Result look = run(db_, std::string("SELECT record FROM match_checkpoints WHERE id = $1 AND ") + kStale +
                             " FOR UPDATE",
                    {id, std::to_string(std::max<int64_t>(olderThanMs, 0))});
  bool ok = succeeded(db_, look, error);
  if (!ok) sqlstate = sqlstateOf(look);
  // id is the primary key, so there is one row or none.
  const bool found = ok && pq().ntuples(look.get()) == 1;
  MatchRecord lost;
  // The line must be whole, be a checkpoint and carry the id of its row. insertMatch deletes the
  // checkpoint by the record's own id, so with another id in it this row would stay behind.
  const bool readable = found && parseSpoolLine(cell(look, 0, 0), lost) && lost.inProgress && lost.id == id;
  bool fresh = false;
  if (readable) {
    // Only these two fields change. endedAt goes in as the checkpoint held it, so the match does
    // not seem to last until the moment it was found.
    lost.inProgress = false;
    lost.endReason = kLostEndReason;
    ok = insertMatch(lost, fresh, error, sqlstate);
  } else if (found) {
    // Nothing can be recovered from a damaged line, and left in place it would come up as stale on
    // every pass.
    Result drop = run(db_, "DELETE FROM match_checkpoints WHERE id = $1", {id});
    ok = succeeded(db_, drop, error);
    if (!ok) sqlstate = sqlstateOf(drop);
  }
  // Also reached when no row was found: the commit then just ends an empty transaction.
  if (ok && commit(error, sqlstate)) {
    // Reported only after the commit, when the damaged row is really gone.
    if (found && !readable) {
      error = "its checkpoint is damaged";
      return WriteOutcome::refused;
    }
    // Not fresh means the match was stored before, so the caller is not handed it as newly kept.
    if (fresh) kept = std::move(lost);
    return WriteOutcome::written;
  }
  std::string ignored;
  // Has to come before the delete below, since an aborted transaction accepts no more statements.
  // It also releases the row lock and brings back the checkpoint, which stays for another try if
  // the outcome is unavailable.
  execute(db_, "ROLLBACK", ignored);
  if (!sqlstateRefusesContent(sqlstate)) return WriteOutcome::unavailable;
  // Never to go in as it is: dropped, so that it is not tried again.
  run(db_, "DELETE FROM match_checkpoints WHERE id = $1", {id});
  return WriteOutcome::refused;
}

// weekStart is a time as text, which the server converts; a match ended exactly then is counted in
// the week.
bool PostgresStatsStore::readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  StatsBoard read;
  // Fills PlayerTotals by position, so both queries must select name, kills, deaths, matches,
  // captures and rounds won in this order. COUNT(*) is the number of matches because a player has
  // one row per match.
  const auto ranks = [&](const Result& result, std::vector<PlayerTotals>& into) {
    if (!succeeded(db_, result, error)) return false;
    for (int row = 0; row < pq().ntuples(result.get()); ++row) {
      into.push_back({cell(result, row, 0), number(result, row, 1), number(result, row, 2), number(result, row, 3),
                      number(result, row, 4), number(result, row, 5)});
    }
    return true;
  };
  // Over all time the player rows alone; the week's through its matches.
  const std::string limit = std::to_string(kStatsBoardRows);
  // The chain stops at the first read that fails, keeping its error. Ordering by name after kills
  // gives ties a fixed order, so the cut at the limit does not vary between calls.
  if (!ranks(run(db_,
                 "SELECT name, SUM(kills), SUM(deaths), COUNT(*), SUM(captures), SUM(rounds_won) FROM match_players "
                 "GROUP BY name ORDER BY SUM(kills) DESC, name LIMIT $1",
                 {limit}),
             read.allTime) ||
      !ranks(run(db_,
                 "SELECT p.name, SUM(p.kills), SUM(p.deaths), COUNT(*), SUM(p.captures), SUM(p.rounds_won) "
                 "FROM matches m "
                 "JOIN match_players p ON p.match_id = m.id WHERE m.ended_at >= $1 "
                 "GROUP BY p.name ORDER BY SUM(p.kills) DESC, p.name LIMIT $2",
                 {weekStart, limit}),
             read.lastWeek) ||
      !readMatches(kStatsBoardRows, read.lastMatches, error)) {
    return false;
  }
  board = std::move(read);
  return true;
}

// A count of 0 gives an empty list; PostgreSQL rejects a negative LIMIT, so a negative count
// returns false.
bool PostgresStatsStore::readLastMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  std::vector<MatchRecord> read;
  if (!readMatches(count, read, error)) return false;
  matches = std::move(read);
  return true;
}

// The caller checks the connection and passes a list of its own, since matches are appended as
// they are read and a failure midway leaves the earlier ones in it. It takes one query for the
// list and one more per match, so 20 matches take 21. Rounds and refusals are not read, and stay
// empty.
bool PostgresStatsStore::readMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) {
  const std::string iso = kIso;
  // Cells are read below by position, so a column added in the middle would shift all that follow.
  // The LEFT JOIN keeps matches that have no match_unlisted row.
  Result last = run(db_,
                    "SELECT m.id, m.server, m.map, m.map_sha3, m.mode, to_char(m.started_at AT TIME ZONE 'UTC', '" +
                        iso + "'), to_char(m.ended_at AT TIME ZONE 'UTC', '" + iso +
                        "'), m.end_reason, m.team_kills, COALESCE(u.players, 0), COALESCE(u.kills, 0), "
                        "COALESCE(u.deaths, 0), COALESCE(u.captures, 0), COALESCE(u.seconds_played, 0), "
                        "COALESCE(u.rounds, 0), m.winner FROM matches m "
                        "LEFT JOIN match_unlisted u ON u.match_id = m.id "
                        "ORDER BY m.ended_at DESC, m.id LIMIT $1",
                    {std::to_string(count)});
  if (!succeeded(db_, last, error)) return false;
  for (int row = 0; row < pq().ntuples(last.get()); ++row) {
    MatchRecord m;
    m.id = cell(last, row, 0);
    m.server = cell(last, row, 1);
    m.map = cell(last, row, 2);
    m.mapSha3 = cell(last, row, 3);
    m.mode = cell(last, row, 4);
    m.startedAt = cell(last, row, 5);
    m.endedAt = cell(last, row, 6);
    m.endReason = cell(last, row, 7);
    m.teamKills = number(last, row, 8);
    m.unlisted = {number(last, row, 9),  number(last, row, 10), number(last, row, 11),
                  number(last, row, 12), number(last, row, 13), number(last, row, 14)};
    m.winner = cell(last, row, 15);
    // The best by kills, and how many more the match has.
    Result players = run(db_,
                         "SELECT name, team, kills, deaths, captures, seconds_played, at_end, COUNT(*) OVER (), "
                         "rounds_won "
                         "FROM match_players WHERE match_id = $1 ORDER BY kills DESC, name LIMIT $2",
                         {m.id, std::to_string(kStatsBoardPlayers)});
    if (!succeeded(db_, players, error)) return false;
    for (int p = 0; p < pq().ntuples(players.get()); ++p) {
      // A boolean comes back as "t" or "f", though insertMatch sends "true" or "false". The empty
      // braces stand for the refusals. Column 7 is the row count, so rounds_won is column 8.
      m.players.push_back({cell(players, p, 0), number(players, p, 1), number(players, p, 2),
                           number(players, p, 3), number(players, p, 4), number(players, p, 5),
                           cell(players, p, 6) == "t", {}, number(players, p, 8)});
    }
    // COUNT(*) OVER () is worked out before LIMIT, so each row carries the match's full number of
    // stored players. With 30 stored, 10 read and 5 already unlisted, this gives 5 + 30 - 10 = 25.
    // Only the player count grows; the kills and other sums still cover just the rows left out at
    // the write. Without players there is no row 0 to read.
    if (!m.players.empty()) m.unlisted.players += number(players, 0, 7) - static_cast<int64_t>(m.players.size());
    matches.push_back(std::move(m));
  }
  return true;
}

// A sum without GROUP BY returns exactly one row, even for a name never seen, so row 0 always
// exists. COALESCE turns the NULL sums of that case into 0: an unknown player is a success with
// zero totals.
bool PostgresStatsStore::readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  Result read = run(db_,
                    "SELECT COALESCE(SUM(kills), 0), COALESCE(SUM(deaths), 0), COUNT(*), COALESCE(SUM(captures), 0), "
                    "COALESCE(SUM(rounds_won), 0) FROM match_players WHERE name = $1",
                    {name});
  if (!succeeded(db_, read, error)) return false;
  totals = {name, number(read, 0, 0), number(read, 0, 1), number(read, 0, 2), number(read, 0, 3),
            number(read, 0, 4)};
  return true;
}

// readPlayer runs first because the place below is worked out from its all-time kills.
bool PostgresStatsStore::readRank(const std::string& name, const std::string& weekStart, PlayerRank& rank,
                                  std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  PlayerRank read;
  if (!readPlayer(name, read.allTime, error)) return false;
  Result week = run(db_,
                    "SELECT COALESCE(SUM(p.kills), 0), COALESCE(SUM(p.deaths), 0), COUNT(*), "
                    "COALESCE(SUM(p.captures), 0) FROM matches m JOIN match_players p ON p.match_id = m.id "
                    "WHERE m.ended_at >= $1 AND p.name = $2",
                    {weekStart, name});
  if (!succeeded(db_, week, error)) return false;
  read.lastWeek = {name, number(week, 0, 0), number(week, 0, 1), number(week, 0, 2), number(week, 0, 3)};
  // Here the name is $1 and the week $2, the reverse of the query above. Rounds won are counted
  // from the rounds that name the player as winner, not from the rounds_won column.
  Result rounds = run(db_,
                      "SELECT COUNT(*), COUNT(*) FILTER (WHERE m.ended_at >= $2) FROM match_rounds r "
                      "JOIN matches m ON m.id = r.match_id WHERE r.winner_name = $1",
                      {name, weekStart});
  if (!succeeded(db_, rounds, error)) return false;
  read.roundsWon = number(rounds, 0, 0);
  read.roundsWonLastWeek = number(rounds, 0, 1);
  // The place is one more than the number of players with strictly more kills, so equal totals
  // share it: with 50, 40, 40 and 10 the places are 1, 2, 2 and 4. A name without rows is placed
  // by 0 kills but not counted in players, so its place can be one above that number.
  Result place = run(db_,
                     "SELECT COUNT(*) FILTER (WHERE total > $1) + 1, COUNT(*) FROM "
                     "(SELECT SUM(kills) AS total FROM match_players GROUP BY name) t",
                     {std::to_string(read.allTime.kills)});
  if (!succeeded(db_, place, error)) return false;
  read.place = number(place, 0, 0);
  read.players = number(place, 0, 1);
  rank = std::move(read);
  return true;
}

// Ranks as the all-time board does, but with the caller's count and without asking for rounds won,
// so that field of each entry is not filled from the database.
bool PostgresStatsStore::readTop(int64_t count, std::vector<PlayerTotals>& top, std::string& error) {
  if (db_ == nullptr || pq().status(db_) != CONNECTION_OK) {
    error = "not connected";
    return false;
  }
  Result best = run(db_,
                    "SELECT name, SUM(kills), SUM(deaths), COUNT(*), SUM(captures) FROM match_players "
                    "GROUP BY name ORDER BY SUM(kills) DESC, name LIMIT $1",
                    {std::to_string(count)});
  if (!succeeded(db_, best, error)) return false;
  std::vector<PlayerTotals> read;
  for (int row = 0; row < pq().ntuples(best.get()); ++row) {
    read.push_back({cell(best, row, 0), number(best, row, 1), number(best, row, 2), number(best, row, 3),
                    number(best, row, 4)});
  }
  top = std::move(read);
  return true;
}

}  // namespace zindle
