/*
 * Keeps a server's bans in step with a fleet's shared table, with the database calls that may
 * block made on a thread of their own. Local changes go from the server state through handOver
 * into a numbered queue, which the thread writes to the store in order. The thread then reads the
 * whole table and leaves the result for publish, which compares it with the bans held, logs the
 * differences and kicks players. The queue, the latest reading, the waiting log lines and the stop
 * flags pass between the threads under mutex_. At the end, stop must come before waitForThread.
 */
#include "bansync/ban_sync_service.h"

#include "admin/kick_and_ban.h"
#include "base/numbers.h"
#include "storage/ban_list.h"
#include "storage/file_check.h"

namespace zindle {

namespace {

// A reading names each new ban in the log up to this many; more (the first
// reading of a long table, another server's flood of bans) are counted.
constexpr size_t kNamedBansPerReading = 10;

// The author and the reason come from the table, so they are joined first and then stripped of
// control characters and clipped as one text. An author "a" with the reason "spam" ends the line
// with " by a: spam".
Text describeBan(const std::string& address, const FleetBan& ban) {
  Text text = fromUtf8(address);
  if (ban.untilUnixMs > 0) text += U" until " + fromUtf8(isoTime(ban.untilUnixMs));
  Text from = fromUtf8(ban.by, InvalidUtf8::questionMark);
  if (!ban.reason.empty()) from += U": " + fromUtf8(ban.reason, InvalidUtf8::questionMark);
  if (!from.empty()) text += U" by " + clippedForLog(withoutControlCharacters(from));
  return text;
}

}  // namespace

// Takes ownership of the store; no thread runs and nothing is connected until start.
BanSyncService::BanSyncService(std::unique_ptr<BanStore> store, std::string serverId, Clock& clock,
                               int64_t readPeriodMs)
    : store_(std::move(store)), serverId_(std::move(serverId)), clock_(clock), readPeriodMs_(readPeriodMs) {}

void BanSyncService::start(Server& server) {
  server.state.bans.shared = true;
  // Set before the thread exists, because run uses it to wake the loop.
  transport_ = &server.transport;
  server.logLine(U"Bans shared through " + fromUtf8(store_->target(), InvalidUtf8::questionMark));
  thread_ = std::thread([this] { run(); });
}

// Counts each reading that succeeded, even when its rows were the same as before or publish then
// discarded it.
int64_t BanSyncService::readings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readings_;
}

// Changes the database refused are not counted.
int64_t BanSyncService::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// Called on the sync thread, which leaves server.logLine to publish and waitForThread. It takes
// mutex_ itself, so a caller must not hold it.
void BanSyncService::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  logLines_.push_back(fromUtf8(line, InvalidUtf8::questionMark));
}

void BanSyncService::handOver(Server& server) {
  std::vector<BanChange>& changes = server.state.bans.changes;
  if (changes.empty()) return;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (BanChange& change : changes) {
      // The number ties a change to the readings: publish compares the last one handed over with
      // the last one the thread finished.
      changes_.emplace_back(++handedSeq_, std::move(change));
      if (changes_.size() > kChangeLimit) {
        changes_.pop_front();
        dropped = true;
      }
    }
    // From here dropped means "to be announced": the flag lets only the first overflow through to
    // the log.
    dropped = dropped && !changesDroppedSaid_;
    if (dropped) changesDroppedSaid_ = true;
  }
  changes.clear();
  if (dropped) {
    server.logLine(U"Fleet bans: more than " + formatInteger(static_cast<int64_t>(kChangeLimit)) +
                   U" changes wait for the database; the oldest are dropped (this server's own still hold)");
  }
  wake_.raise();
}

// A reading is taken out by the swap, so it is applied at most once. With changes handed over up
// to 7, a reading marked 5 is discarded and one marked 7 is applied.
void BanSyncService::publish(Server& server) {
  handOver(server);
  std::optional<Reading> reading;
  std::vector<Text> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading.swap(reading_);
    lines.swap(logLines_);
  }
  for (const Text& line : lines) server.logLine(line);
  // A reading taken before every change handed over was in the table would
  // take back what the operator just did: the next one comes right after
  // the thread has written them.
  if (reading && reading->writtenSeq >= handedSeq_) apply(server, std::move(*reading));
}

void BanSyncService::apply(Server& server, Reading reading) {
  const int64_t now = server.elapsedMs();
  const int64_t wallNow = unixNowMs();
  std::map<std::string, FleetBan, std::less<>> fresh;
  for (FleetBanRow& row : reading.rows) {
    // Rows another tool wrote may name no address as the transport writes
    // them: they could never match.
    if (!isServerWrittenIpv4(row.address)) continue;
    // The end is moved from wall time to the server's elapsed time. With now at 5000 and an end
    // 60000 ms after wallNow, untilMs is 65000.
    const int64_t untilMs = row.untilUnixMs > 0 ? now + (row.untilUnixMs - wallNow) : kNoEnd;
    fresh[row.address] = {row.untilUnixMs, untilMs, std::move(row.by), std::move(row.reason)};
  }
  std::map<std::string, FleetBan, std::less<>>& held = server.state.bans.fleet;
  std::vector<std::string> added;
  std::vector<std::string> lifted;
  // Both comparisons need the old bans, so they come before held is replaced. A ban whose end
  // moved counts as added; a new reason or author alone does not.
  for (const auto& [address, ban] : fresh) {
    const auto before = held.find(address);
    if (before == held.end() || before->second.untilUnixMs != ban.untilUnixMs) added.push_back(address);
  }
  for (const auto& [address, ban] : held) {
    // A row also goes missing when its ban runs out. Only one that had more than kEndMarginMs left
    // is taken for an unban.
    if (fresh.count(address) == 0 && ban.untilMs - now > kEndMarginMs) lifted.push_back(address);
  }
  held = std::move(fresh);
  if (!firstApplied_) {
    firstApplied_ = true;
    server.logLine(U"Fleet bans: " + formatInteger(static_cast<int64_t>(held.size())) + U" address(es) banned in " +
                   fromUtf8(store_->target(), InvalidUtf8::questionMark));
  } else {
    for (size_t i = 0; i < added.size() && i < kNamedBansPerReading; ++i) {
      server.logLine(U"Fleet ban: " + describeBan(added[i], held[added[i]]));
    }
    if (added.size() > kNamedBansPerReading) {
      server.logLine(U"Fleet bans: " + formatInteger(static_cast<int64_t>(added.size() - kNamedBansPerReading)) +
                     U" more");
    }
  }
  // Unbanned elsewhere in the fleet: lifted here too, this server's own ban
  // of the address with it, and not written back to the table.
  for (const std::string& address : lifted) {
    const BanRemoval removal = removeBan(server, fromUtf8(address), false);
    server.logLine(U"Fleet unban: " + fromUtf8(address));
    if (!removal.failure.empty()) server.logLine(U"Could not save the bans: " + fromUtf8(removal.failure));
  }
  // Without a new or changed ban there is nobody new to kick.
  if (added.empty()) return;
  for (const KickedPlayer& kicked : kickBannedPlayers(server)) {
    server.logLine(U"Fleet ban: " + clippedForLog(kicked.name) + U" (slot " + formatInteger(kicked.slot) + U", " +
                   fromUtf8(kicked.address) + U") kicked");
  }
}

// Returns true once the queue is empty, and false as soon as the database is unavailable, with
// error filled by the store.
bool BanSyncService::writeChanges(std::string& error) {
  while (true) {
    std::pair<int64_t, BanChange> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (changes_.empty()) return true;
      // Copied, not removed: if the database is unavailable the change stays first in the queue
      // for the next attempt. The lock is released before the write, so the loop never waits for
      // the database.
      next = changes_.front();
    }
    const BanWriteOutcome outcome = store_->write(next.second, serverId_, error);
    if (outcome == BanWriteOutcome::unavailable) return false;
    // Its content, not the database: it never goes in, and the next ones
    // must not wait behind it.
    if (outcome == BanWriteOutcome::refused) {
      log("Fleet bans: " + store_->target() + " refused the " + (next.second.lifted ? "unban" : "ban") + " of " +
          next.second.address + " (" + error + ")");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop may have dropped the oldest meanwhile.
    if (!changes_.empty() && changes_.front().first == next.first) changes_.pop_front();
    if (outcome == BanWriteOutcome::written) ++written_;
    // Advanced for a refused change too; otherwise publish would discard every later reading while
    // waiting for it.
    writtenSeq_ = next.first;
  }
}

void BanSyncService::run() {
  int64_t nextReadMs = 0;
  int64_t retryAtMs = 0;
  bool failed = false;
  std::vector<FleetBanRow> lastRows;
  bool limitSaid = false;
  while (true) {
    bool stopping = false;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      waiting = !changes_.empty();
    }
    // A stop waits for what is to be written, and only while the database
    // answers.
    if (stopping && (!waiting || failed)) break;
    const int64_t now = clock_.elapsedMs();
    if (failed && now < retryAtMs) {
      // A raise ends the wait early, but the loop then comes back here until the retry is due,
      // unless a stop was asked for.
      wake_.wait(retryAtMs - now);
      continue;
    }
    if (!failed && !waiting && now < nextReadMs) {
      wake_.wait(nextReadMs - now);
      continue;
    }
    std::string error;
    if (!connected_) connected_ = store_->connect(error);
    // Writing comes before reading, so that the rows read already reflect this server's own
    // changes.
    bool ok = connected_ && writeChanges(error);
    if (ok && !stopping) {
      Reading reading;
      // Noted before the read, so the mark never claims a change the rows might lack.
      reading.writtenSeq = writtenSeq_;
      // One more than are kept tells that there are more.
      ok = store_->readActive(kRowLimit + 1, reading.rows, error);
      if (ok) {
        const bool tooMany = static_cast<int64_t>(reading.rows.size()) > kRowLimit;
        if (tooMany && !limitSaid) {
          log("Fleet bans: the table holds more than " + std::to_string(kRowLimit) + " bans; only the first " +
              std::to_string(kRowLimit) + " by address are in effect");
        }
        limitSaid = tooMany;
        if (tooMany) reading.rows.resize(static_cast<size_t>(kRowLimit));
        const bool changed = reading.rows != lastRows;
        if (changed) lastRows = reading.rows;
        bool wake = changed;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Replaces a reading publish has not yet taken; only the newest matters, as each holds
          // the whole table.
          reading_ = std::move(reading);
          ++readings_;
          // Nothing is woken once the loop has ended.
          wake = wake && !stopping_;
        }
        // An empty server may sleep for seconds: it looks at once.
        if (wake) transport_->wakeUp();
      }
    }
    if (ok) {
      if (outage_) log("Fleet bans: " + store_->target() + " is back");
      outage_ = false;
      failed = false;
      backOff_.reset();
      nextReadMs = clock_.elapsedMs() + readPeriodMs_;
      continue;
    }
    // Any failure drops the connection, so the next attempt starts with connect.
    store_->disconnect();
    connected_ = false;
    // One line for each outage, however many retries fail.
    if (!outage_) {
      log("Fleet bans: cannot reach " + store_->target() + ": " + error +
          "; this server's bans hold, and wait to be shared");
    }
    outage_ = true;
    failed = true;
    retryAtMs = clock_.elapsedMs() + backOff_.nextDelayMs();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threadEnded_ = true;
  }
  ended_.raise();
}

void BanSyncService::stop(Server& server) {
  // The last changes are queued before stopping_ is set. In the other order the thread could see a
  // stop with an empty queue and end without writing them.
  handOver(server);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.raise();
}

void BanSyncService::waitForThread(Server& server, int64_t budgetMs) {
  if (!thread_.joinable()) return;
  // A fixed deadline keeps early wake-ups from extending the wait: with a budget of 3000, a
  // wake-up after 1000 leaves 2000.
  const int64_t deadlineMs = clock_.elapsedMs() + budgetMs;
  bool ended = false;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended = threadEnded_;
    }
    const int64_t leftMs = deadlineMs - clock_.elapsedMs();
    if (ended || leftMs <= 0) break;
    ended_.wait(leftMs);
  }
  if (ended) {
    // The flag is set among the thread's last steps, so this join is short.
    thread_.join();
  } else {
    thread_.detach();
  }
  // Collects what the thread logged after the last publish.
  std::vector<Text> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(logLines_);
  }
  for (const Text& line : lines) server.logLine(line);
}

}  // namespace zindle
