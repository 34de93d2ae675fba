// What the sidecar says of this GameServer: its name and, above all, when it
// is Allocated (by the fleet's allocator, or by our own Allocate when a
// player joined a Ready server). Each round asks GET /gameserver, then
// follows GET /watch/gameserver, the sidecar's stream of the GameServer as
// it changes, until the stream ends; the next round follows with back-off.
// Agones's sidecar sends the GameServer as it is when a watch begins; the
// GET before each watch is for one that does not, and it leaves a weak spot:
// a change that falls between the GET and the watch's start waits for the
// next round. A watch the sidecar refuses (one without it) makes the rounds
// a poll of GET /gameserver every 5 s at most. Once the GameServer is
// Allocated the rounds end: nothing the sidecar says later changes what the
// server does (a stop comes as SIGTERM).
//
// round runs on a thread of its own (fleet_service.h); the rest may be
// called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "fleet/game_server.h"
#include "fleet/sidecar_http.h"
#include "net/wake_signal.h"

namespace zindle {

class GameServerWatch {
 public:
  static constexpr int64_t kFirstBackOffMs = 500;
  static constexpr int64_t kLongestBackOffMs = 5000;
  static constexpr int64_t kCallLimitMs = 2000;
  // round's answer once there is nothing more to learn.
  static constexpr int64_t kFinished = INT64_MAX;

  // onAllocated runs once, on the round's thread, when the GameServer is
  // first seen Allocated.
  GameServerWatch(SidecarHttp& http, Clock& clock, std::function<void()> onAllocated = {});

  // One round; returns the elapsedMs at which the next is due, or
  // kFinished. Returns early, with the time it was called, once abandoned
  // answers true.
  int64_t round(const std::function<bool()>& abandoned);

  bool allocated() const;
  // The GameServer's name; empty until the sidecar has said it.
  std::string name() const;
  // Waits, up to the budget, until the first GET /gameserver has had its
  // answer (or failed); the name, empty when the sidecar did not say it.
  std::string waitForName(int64_t budgetMs);
  std::vector<Text> takeLogLines();

 private:
  // Takes what one GameServer says; false once it is Allocated.
  bool note(const GameServerFacts& facts);
  void refused(const SidecarCall& call, const SidecarReply& reply, bool& said);

  SidecarHttp& http_;
  Clock& clock_;
  std::function<void()> onAllocated_;
  int64_t backOffMs_ = kFirstBackOffMs;
  // The round thread's own: a refusal is said once until that call works.
  bool getRefusalSaid_ = false;
  bool watchRefusalSaid_ = false;
  WakeSignal named_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string name_;
  bool firstAsked_ = false;
  bool allocated_ = false;
  std::vector<Text> logLines_;
};

}  // namespace zindle
