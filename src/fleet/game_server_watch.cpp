/*
 * Turns the sidecar's answers into a name, an allocated flag and log lines. In each round the GET
 * and then the watch pass what readGameServer finds to note, which updates the state under mutex_;
 * other threads read that state through short locked calls. waitForName sleeps on named_ until the
 * first GET is over. round does not wait out the back-off itself: it returns the time the next
 * round is due.
 */
#include "fleet/game_server_watch.h"

#include <algorithm>

#include "base/numbers.h"

namespace zindle {

namespace {

Text sanitized(const std::string& external) {
  return clippedForLog(withoutControlCharacters(fromUtf8(external)));
}

bool succeeded(const SidecarReply& reply) { return reply.answered && reply.status >= 200 && reply.status < 300; }

// An error answer that is no outage (a gateway's or the sidecar's own 502
// to 504 are one, as no answer is): what the sidecar will not do.
bool refusal(const SidecarReply& reply) {
  // So a 404 is a refusal and gets logged, while a 503 is passed over like no answer.
  return reply.answered && !succeeded(reply) && reply.status != 502 && reply.status != 503 && reply.status != 504;
}

}  // namespace

GameServerWatch::GameServerWatch(SidecarHttp& http, Clock& clock, std::function<void()> onAllocated)
    : http_(http), clock_(clock), onAllocated_(std::move(onAllocated)) {}

bool GameServerWatch::allocated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}

std::string GameServerWatch::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

std::string GameServerWatch::waitForName(int64_t budgetMs) {
  const int64_t deadlineMs = clock_.elapsedMs() + budgetMs;
  while (true) {
    bool asked = false;
    std::string known;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked = firstAsked_;
      known = name_;
    }
    const int64_t leftMs = deadlineMs - clock_.elapsedMs();
    // Tested anew after every wake, so a wake without news only loops. The deadline is fixed: with
    // a budget of 1000 and 400 gone, the next wait gets 600.
    if (!known.empty() || asked || leftMs <= 0) return known;
    named_.wait(leftMs);
  }
}

std::vector<Text> GameServerWatch::takeLogLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Text> lines;
  lines.swap(logLines_);
  return lines;
}

bool GameServerWatch::note(const GameServerFacts& facts) {
  bool nowAllocated = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first name heard stays; a text with a state alone leaves it open for a later one.
    if (name_.empty() && !facts.name.empty()) {
      name_ = facts.name;
      logLines_.push_back(U"Agones GameServer " + sanitized(name_) + U", state " + sanitized(facts.state));
    }
    if (!allocated_ && facts.state == "Allocated") {
      allocated_ = true;
      nowAllocated = true;
      logLines_.push_back(U"Agones GameServer " + sanitized(name_) + U" allocated");
    }
  }
  // Called after the lock is released: mutex_ is not recursive, so a callback that asked for
  // name() or allocated() under it would deadlock.
  if (nowAllocated && onAllocated_) onAllocated_();
  return !allocated();
}

void GameServerWatch::refused(const SidecarCall& call, const SidecarReply& reply, bool& said) {
  if (said) return;
  said = true;
  std::lock_guard<std::mutex> lock(mutex_);
  logLines_.push_back(U"Agones sidecar refused " + fromUtf8(call.method + " " + call.path) + U": " +
                      formatInteger(reply.status) + U" " + sanitized(reply.body));
}

int64_t GameServerWatch::round(const std::function<bool()>& abandoned) {
  const int64_t startMs = clock_.elapsedMs();
  if (abandoned && abandoned()) return startMs;
  if (allocated()) return kFinished;
  // Outages are the fleet client's to report: its calls meet them too.
  const SidecarCall get{"GET", "/gameserver", "", kCallLimitMs};
  const SidecarReply current = http_.request(get, abandoned);
  if (current.abandoned) return startMs;
  if (succeeded(current)) {
    getRefusalSaid_ = false;
    if (const auto facts = readGameServer(current.body)) note(*facts);
  } else if (refusal(current)) {
    refused(get, current, getRefusalSaid_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    firstAsked_ = true;
  }
  // Raised after note has stored the name, so that a waiter finds it, and before the watch, which
  // can block for as long as the stream lasts.
  named_.raise();
  if (allocated()) return kFinished;
  bool heard = false;
  const SidecarCall watch{"GET", "/watch/gameserver", "", 0};
  const SidecarReply watched = http_.stream(
      watch,
      [this, &heard](const std::string& line) {
        heard = true;
        const auto facts = readGameServer(line);
        // A line that yields no facts keeps the stream open and still counts as heard; Allocated
        // ends it.
        return !facts || note(*facts);
      },
      abandoned);
  if (watched.abandoned) return startMs;
  if (succeeded(watched)) {
    watchRefusalSaid_ = false;
  } else if (refusal(watched)) {
    refused(watch, watched, watchRefusalSaid_);
  }
  if (allocated()) return kFinished;
  // A watch that ran and ended (the sidecar restarted) is taken up again at
  // once; one that fails waits longer each time.
  if (heard) backOffMs_ = kFirstBackOffMs;
  // The due time takes the present wait, before it is doubled: rounds that hear nothing are spaced
  // 500, 1000, 2000, 4000 and then 5000 ms.
  const int64_t dueMs = clock_.elapsedMs() + backOffMs_;
  if (!heard) backOffMs_ = std::min(backOffMs_ * 2, kLongestBackOffMs);
  return dueMs;
}

}  // namespace zindle
