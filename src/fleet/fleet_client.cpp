#include "fleet/fleet_client.h"

#include <algorithm>

#include "base/numbers.h"
#include "fleet/body_string.h"

namespace zindle {

namespace {

// While the loop is late, it is looked at this often, so that the pings
// resume as soon as it does.
constexpr int64_t kLateLoopCheckMs = 100;
constexpr const char* kPlayersList = "/v1beta1/lists/players";

bool mentions(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A list value that is already there, or already gone, is what was asked
// for. The sidecar says so with an error answer, whose status depends on its
// version (409 or 404 from the gRPC codes, 500 from a plain error), so the
// message is read as well.
bool alreadyDone(bool adding, const SidecarReply& reply) {
  if (adding) return reply.status == 409 || mentions(reply.body, "already");
  return reply.status == 404 || mentions(reply.body, "not found");
}

Text sanitized(const std::string& external) {
  return clippedForLog(withoutControlCharacters(fromUtf8(external)));
}

Text callName(const SidecarCall& call) { return fromUtf8(call.method + " " + call.path); }

}  // namespace

Text playerListValue(int64_t slot, TextView name) { return formatInteger(slot) + U":" + Text(name); }

FleetClient::FleetClient(SidecarHttp& http, Clock& clock, const std::atomic<int64_t>& nextWakeMs)
    : http_(http), clock_(clock), nextWakeMs_(nextWakeMs) {}

std::vector<Text> FleetClient::takeLogLines() {
  std::vector<Text> lines;
  lines.swap(logLines_);
  return lines;
}

void FleetClient::noteUnreachable(const SidecarCall& call, const std::string& reason) {
  if (unreachable_) return;
  unreachable_ = true;
  logLines_.push_back(U"Agones sidecar unreachable (" + callName(call) + U"): " + sanitized(reason));
}

void FleetClient::logRefusal(const SidecarCall& call, const SidecarReply& reply) {
  logLines_.push_back(U"Agones sidecar refused " + callName(call) + U": " + formatInteger(reply.status) + U" " +
                      sanitized(reply.body));
}

FleetClient::Outcome FleetClient::call(Kind kind, const char* method, const std::string& path,
                                       const std::string& body, int64_t limitMs,
                                       const std::function<bool()>& abandoned) {
  if (abandoned && abandoned()) return Outcome::abandoned;
  // The health ping has its own period and Shutdown is never asked twice;
  // every other call refused waits for its own back-off.
  const bool periodic = kind == Kind::health || kind == Kind::shutdown;
  const std::string key = std::string(method) + " " + path + " " + body;
  const auto waiting = periodic ? refusals_.end() : refusals_.find(key);
  if (waiting != refusals_.end()) {
    waiting->second.wanted = true;
    if (clock_.elapsedMs() < waiting->second.dueMs) return Outcome::refused;
  }
  const SidecarCall request{method, path, body, limitMs};
  const SidecarReply reply = http_.request(request, abandoned);
  if (reply.abandoned) return Outcome::abandoned;
  if (!reply.answered) {
    noteUnreachable(request, reply.error);
    return Outcome::unreachable;
  }
  // A gateway, or the sidecar itself, saying that the sidecar is not there
  // (yet): an outage like no answer at all.
  if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
    noteUnreachable(request, "answered " + std::to_string(reply.status));
    return Outcome::unreachable;
  }
  if (unreachable_) {
    unreachable_ = false;
    logLines_.push_back(U"Agones sidecar reachable again");
  }
  const bool listCall = kind == Kind::listAdd || kind == Kind::listRemove;
  const bool ok = reply.status >= 200 && reply.status < 300;
  if (ok || (listCall && alreadyDone(kind == Kind::listAdd, reply))) {
    if (periodic) refusalSaid_[static_cast<size_t>(kind)] = false;
    if (waiting != refusals_.end()) refusals_.erase(waiting);
    return Outcome::done;
  }
  // Refused (the sidecar answers 500 for most of what it will not do, with
  // its reason in the body): said once, with that reason, and asked again
  // after a back-off, since what made it refuse may pass.
  if (periodic) {
    bool& said = refusalSaid_[static_cast<size_t>(kind)];
    if (!said) logRefusal(request, reply);
    said = true;
    return Outcome::refused;
  }
  const auto [refusal, first] = refusals_.try_emplace(key);
  if (first) logRefusal(request, reply);
  refusal->second.wanted = true;
  refusal->second.dueMs = clock_.elapsedMs() + refusal->second.backOffMs;
  refusal->second.backOffMs = std::min(refusal->second.backOffMs * 2, kLongestBackOffMs);
  return Outcome::refused;
}

int64_t FleetClient::step(const FleetView& view, const std::function<bool()>& abandoned) {
  int64_t now = clock_.elapsedMs();
  if (now >= healthDueMs_) {
    if (now - nextWakeMs_.load() > kLoopLateMs) {
      healthDueMs_ = now + kLateLoopCheckMs;
    } else {
      healthDueMs_ = now + kHealthPeriodMs;
      if (call(Kind::health, "POST", "/health", "{}", kCallLimitMs, abandoned) == Outcome::abandoned) return now;
    }
  }
  now = clock_.elapsedMs();
  if (now >= retryDueMs_) {
    const Outcome outcome = synchronize(view, abandoned);
    if (outcome == Outcome::abandoned) return now;
    failing_ = outcome == Outcome::unreachable;
    if (failing_) {
      retryDueMs_ = clock_.elapsedMs() + backOffMs_;
      backOffMs_ = std::min(backOffMs_ * 2, kLongestBackOffMs);
    } else {
      backOffMs_ = kFirstBackOffMs;
    }
  }
  if (failing_) return std::min(healthDueMs_, retryDueMs_);
  // After a whole synchronizing every refusal left is wanted and due later.
  int64_t due = healthDueMs_;
  for (const auto& [key, refusal] : refusals_) due = std::min(due, refusal.dueMs);
  return due;
}

void FleetClient::shutdown(int64_t limitMs) {
  call(Kind::shutdown, "POST", "/shutdown", "{}", limitMs, {});
}

FleetClient::Outcome FleetClient::synchronize(const FleetView& view, const std::function<bool()>& abandoned) {
  if (!ready_) {
    const Outcome outcome = call(Kind::ready, "POST", "/ready", "{}", kCallLimitMs, abandoned);
    if (outcome != Outcome::done) return outcome;
    ready_ = true;
    logLines_.push_back(U"Agones sidecar took Ready");
  }
  // Nothing published yet: nothing to tell.
  if (view.maxPlayers == 0) return Outcome::done;
  for (auto& [key, refusal] : refusals_) refusal.wanted = false;
  const Outcome outcome = synchronizeItems(view, abandoned);
  if (outcome == Outcome::unreachable || outcome == Outcome::abandoned) {
    // Not every call was looked at: what was not is kept.
    for (auto& [key, refusal] : refusals_) refusal.wanted = true;
    return outcome;
  }
  std::erase_if(refusals_, [](const auto& entry) { return !entry.second.wanted; });
  return outcome;
}

// Each call in turn; a refused one is left for its back-off and the others
// go on, an outage or a stop ends the round.
FleetClient::Outcome FleetClient::synchronizeItems(const FleetView& view, const std::function<bool()>& abandoned) {
  bool refused = false;
  const auto goOn = [&refused](Outcome outcome) {
    refused = refused || outcome == Outcome::refused;
    return outcome == Outcome::done || outcome == Outcome::refused;
  };
  // First, so that a fleet scaling down cannot take a server with players.
  if (!allocated_ && !allocateAsked_ && !view.players.empty()) {
    const Outcome outcome = call(Kind::allocate, "POST", "/allocate", "{}", kCallLimitMs, abandoned);
    if (!goOn(outcome)) return outcome;
    if (outcome == Outcome::done) {
      allocateAsked_ = true;
      logLines_.push_back(U"Asked the Agones sidecar to allocate this server: a player joined");
    }
  }
  if (Outcome outcome = synchronizeLabel("map", view.mapName, toldMap_, abandoned); !goOn(outcome)) return outcome;
  if (Outcome outcome = synchronizeLabel("mode", formatInteger(view.gameMode), toldMode_, abandoned); !goOn(outcome)) {
    return outcome;
  }
  if (toldCapacity_ != view.maxPlayers) {
    // 64-bit numbers are JSON strings in the sidecar's API.
    const std::string body = "{\"capacity\":\"" + std::to_string(view.maxPlayers) + "\"}";
    const Outcome outcome = call(Kind::capacity, "PATCH", kPlayersList, body, kCallLimitMs, abandoned);
    if (!goOn(outcome)) return outcome;
    if (outcome == Outcome::done) toldCapacity_ = view.maxPlayers;
  }
  if (Outcome outcome = synchronizeList(view, abandoned); !goOn(outcome)) return outcome;
  return refused ? Outcome::refused : Outcome::done;
}

FleetClient::Outcome FleetClient::synchronizeLabel(const char* key, const Text& value, std::optional<Text>& told,
                                                   const std::function<bool()>& abandoned) {
  if (told == value) return Outcome::done;
  const std::string body = std::string("{\"key\":\"") + key + "\",\"value\":" + bodyString(value) + "}";
  const Outcome outcome = call(Kind::label, "PUT", "/metadata/label", body, kCallLimitMs, abandoned);
  if (outcome == Outcome::done) told = value;
  return outcome;
}

// Removals first: a slot that another player took is freed of the old value
// before the new one goes in, and the list never holds more than the slots.
FleetClient::Outcome FleetClient::synchronizeList(const FleetView& view, const std::function<bool()>& abandoned) {
  bool refused = false;
  const auto inView = [&view](int64_t slot) -> const FleetPlayer* {
    for (const FleetPlayer& player : view.players) {
      if (player.slot == slot) return &player;
    }
    return nullptr;
  };
  for (auto told = toldPlayers_.begin(); told != toldPlayers_.end();) {
    const FleetPlayer* now = inView(told->first);
    if (now != nullptr && now->connectTime == told->second.connectTime && now->name == told->second.name) {
      ++told;
      continue;
    }
    const std::string body = "{\"value\":" + bodyString(told->second.value) + "}";
    const Outcome outcome =
        call(Kind::listRemove, "POST", std::string(kPlayersList) + ":removeValue", body, kCallLimitMs, abandoned);
    if (outcome == Outcome::refused) {
      // Still told: the slot's new value waits until this one is out.
      refused = true;
      ++told;
      continue;
    }
    if (outcome != Outcome::done) return outcome;
    told = toldPlayers_.erase(told);
  }
  for (const FleetPlayer& player : view.players) {
    if (toldPlayers_.count(player.slot) != 0) continue;
    const Text value = playerListValue(player.slot, player.name);
    const std::string body = "{\"value\":" + bodyString(value) + "}";
    const Outcome outcome =
        call(Kind::listAdd, "POST", std::string(kPlayersList) + ":addValue", body, kCallLimitMs, abandoned);
    if (outcome == Outcome::refused) {
      refused = true;
      continue;
    }
    if (outcome != Outcome::done) return outcome;
    toldPlayers_[player.slot] = {player.connectTime, player.name, value};
  }
  return refused ? Outcome::refused : Outcome::done;
}

}  // namespace zindle
