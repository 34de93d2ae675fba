// The conversation with the Agones sidecar: Ready until it is taken, a
// health ping every 2 s while the main loop keeps its appointments, the map
// and mode as labels, and the joined players as the "players" list. It
// remembers what the sidecar was told and sends only the difference to the
// latest view. Driven by the fleet thread (fleet_service.h), one step at a
// time, so that tests drive it with a manual clock and a fake sidecar.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "fleet/fleet_view.h"
#include "fleet/sidecar_http.h"

namespace zindle {

class FleetClient {
 public:
  static constexpr int64_t kHealthPeriodMs = 2000;
  // A loop this far past the time it said it would next look at its work is
  // stuck: the pings stop, so that Agones sees an unhealthy server.
  static constexpr int64_t kLoopLateMs = 2000;
  static constexpr int64_t kFirstBackOffMs = 500;
  static constexpr int64_t kLongestBackOffMs = 5000;
  static constexpr int64_t kCallLimitMs = 2000;

  FleetClient(SidecarHttp& http, Clock& clock, const std::atomic<int64_t>& nextWakeMs);

  // Does what is due by now: a health ping, then (unless backing off after
  // a failure) Ready until it is taken, then the labels, the list capacity
  // and the list values that differ from the view, removals first. Returns
  // the elapsedMs at which something next falls due; a changed view is due
  // at once. Stops early, sending nothing more, once abandoned answers true.
  int64_t step(const FleetView& view, const std::function<bool()>& abandoned);

  // One Shutdown call within the limit, never retried: the process is ending.
  void shutdown(int64_t limitMs);

  bool ready() const { return ready_; }
  // The lines for the server's log since the last take.
  std::vector<Text> takeLogLines();

 private:
  enum class Outcome { done, failed, abandoned };
  enum class Kind { ready, health, label, capacity, listAdd, listRemove, shutdown };

  Outcome call(Kind kind, const char* method, const std::string& path, const std::string& body, int64_t limitMs,
               const std::function<bool()>& abandoned);
  void noteUnreachable(const SidecarCall& call, const std::string& reason);
  void noteRefused(Kind kind, const SidecarCall& call, const SidecarReply& reply);
  Outcome synchronize(const FleetView& view, const std::function<bool()>& abandoned);
  Outcome synchronizeLabel(const char* key, const Text& value, std::optional<Text>& told,
                           const std::function<bool()>& abandoned);
  Outcome synchronizeList(const FleetView& view, const std::function<bool()>& abandoned);

  SidecarHttp& http_;
  Clock& clock_;
  const std::atomic<int64_t>& nextWakeMs_;
  bool ready_ = false;
  bool unreachable_ = false;
  int64_t healthDueMs_ = 0;
  int64_t retryDueMs_ = 0;
  int64_t backOffMs_ = kFirstBackOffMs;
  // What the sidecar holds as far as it told us; empty: not told yet.
  std::optional<Text> toldMap_;
  std::optional<Text> toldMode_;
  std::optional<int64_t> toldCapacity_;
  struct ToldPlayer {
    int64_t connectTime = 0;
    Text name;
    Text value;  // "SLOT:NAME", exactly as added
  };
  std::map<int64_t, ToldPlayer> toldPlayers_;
  // The last synchronizing ended in a failure: the next try waits.
  bool failing_ = false;
  // A refusal (an error answer that asking again will not change) is said
  // once per kind of call until that kind succeeds.
  std::array<bool, 7> refusalSaid_{};
  std::vector<Text> logLines_;
};

// "3:Ann": the list value of a joined player.
Text playerListValue(int64_t slot, TextView name);

}  // namespace zindle
