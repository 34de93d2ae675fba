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

void FleetClient::noteRefused(Kind kind, const SidecarCall& call, const SidecarReply& reply) {
  bool& said = refusalSaid_[static_cast<size_t>(kind)];
  if (said) return;
  said = true;
  logLines_.push_back(U"Agones sidecar refused " + callName(call) + U": " + formatInteger(reply.status) + U" " +
                      sanitized(reply.body));
}

FleetClient::Outcome FleetClient::call(Kind kind, const char* method, const std::string& path,
                                       const std::string& body, int64_t limitMs,
                                       const std::function<bool()>& abandoned) {
  if (abandoned && abandoned()) return Outcome::abandoned;
  const SidecarCall request{method, path, body, limitMs};
  const SidecarReply reply = http_.request(request, abandoned);
  if (reply.abandoned) return Outcome::abandoned;
  if (!reply.answered) {
    noteUnreachable(request, reply.error);
    return Outcome::failed;
  }
  const bool listCall = kind == Kind::listAdd || kind == Kind::listRemove;
  const bool ok = reply.status >= 200 && reply.status < 300;
  if (!ok && !(listCall && alreadyDone(kind == Kind::listAdd, reply)) && reply.status >= 500) {
    noteUnreachable(request, "answered " + std::to_string(reply.status));
    return Outcome::failed;
  }
  if (unreachable_) {
    unreachable_ = false;
    logLines_.push_back(U"Agones sidecar reachable again");
  }
  if (ok || (listCall && alreadyDone(kind == Kind::listAdd, reply))) {
    refusalSaid_[static_cast<size_t>(kind)] = false;
    return Outcome::done;
  }
  // Asking again would be refused again; only Ready is worth the wait,
  // since without it the server is never given players.
  noteRefused(kind, request, reply);
  return kind == Kind::ready ? Outcome::failed : Outcome::done;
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
    failing_ = outcome == Outcome::failed;
    if (failing_) {
      retryDueMs_ = clock_.elapsedMs() + backOffMs_;
      backOffMs_ = std::min(backOffMs_ * 2, kLongestBackOffMs);
    } else {
      backOffMs_ = kFirstBackOffMs;
    }
  }
  return failing_ ? std::min(healthDueMs_, retryDueMs_) : healthDueMs_;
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
  Outcome outcome = synchronizeLabel("map", view.mapName, toldMap_, abandoned);
  if (outcome != Outcome::done) return outcome;
  outcome = synchronizeLabel("mode", formatInteger(view.gameMode), toldMode_, abandoned);
  if (outcome != Outcome::done) return outcome;
  if (toldCapacity_ != view.maxPlayers) {
    // 64-bit numbers are JSON strings in the sidecar's API.
    const std::string body = "{\"capacity\":\"" + std::to_string(view.maxPlayers) + "\"}";
    outcome = call(Kind::capacity, "PATCH", kPlayersList, body, kCallLimitMs, abandoned);
    if (outcome != Outcome::done) return outcome;
    toldCapacity_ = view.maxPlayers;
  }
  return synchronizeList(view, abandoned);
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
    if (outcome != Outcome::done) return outcome;
    told = toldPlayers_.erase(told);
  }
  for (const FleetPlayer& player : view.players) {
    if (toldPlayers_.count(player.slot) != 0) continue;
    const Text value = playerListValue(player.slot, player.name);
    const std::string body = "{\"value\":" + bodyString(value) + "}";
    const Outcome outcome =
        call(Kind::listAdd, "POST", std::string(kPlayersList) + ":addValue", body, kCallLimitMs, abandoned);
    if (outcome != Outcome::done) return outcome;
    toldPlayers_[player.slot] = {player.connectTime, player.name, value};
  }
  return Outcome::done;
}

}  // namespace zindle
