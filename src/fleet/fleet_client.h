// The conversation with the Agones sidecar: Ready until it is taken, a
// health ping every 2 s while the main loop keeps its appointments, Allocate
// when a player joins a server that is not known to be Allocated (so that
// scale-down cannot take it), the map and mode as labels, and the joined
// players as the "players" list. It remembers what the sidecar was told and
// sends only the difference to the latest view. Driven by the fleet thread
// (fleet_service.h), one step at a time, so that tests drive it with a
// manual clock and a fake sidecar.
//
// Two kinds of failure: no answer (or a gateway's 502 to 504) is an outage,
// said once ("unreachable") until any call is answered, and everything
// waits with back-off; an error answer is a refusal of that one call, said
// once with the sidecar's answer until that call succeeds, and that call
// alone is tried again with back-off while the others go on.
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

  // The server is Allocated, as the sidecar's GameServer says: no Allocate
  // is asked for any more.
  void noteAllocated() { allocated_ = true; }

  bool ready() const { return ready_; }
  // The lines for the server's log since the last take.
  std::vector<Text> takeLogLines();

 private:
  enum class Outcome { done, refused, unreachable, abandoned };
  enum class Kind { ready, health, allocate, label, capacity, listAdd, listRemove, shutdown };

  // A call the sidecar refused, tried again on its own after its back-off.
  struct Refusal {
    int64_t dueMs = 0;
    int64_t backOffMs = kFirstBackOffMs;
    // Still asked for in the latest synchronizing; one that is not (a
    // label since changed, a player since gone) is forgotten.
    bool wanted = true;
  };

  Outcome call(Kind kind, const char* method, const std::string& path, const std::string& body, int64_t limitMs,
               const std::function<bool()>& abandoned);
  void noteUnreachable(const SidecarCall& call, const std::string& reason);
  void logRefusal(const SidecarCall& call, const SidecarReply& reply);
  Outcome synchronize(const FleetView& view, const std::function<bool()>& abandoned);
  Outcome synchronizeItems(const FleetView& view, const std::function<bool()>& abandoned);
  Outcome synchronizeLabel(const char* key, const Text& value, std::optional<Text>& told,
                           const std::function<bool()>& abandoned);
  Outcome synchronizeList(const FleetView& view, const std::function<bool()>& abandoned);

  SidecarHttp& http_;
  Clock& clock_;
  const std::atomic<int64_t>& nextWakeMs_;
  bool ready_ = false;
  bool allocated_ = false;
  bool allocateAsked_ = false;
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
  // The last synchronizing met an outage: the next try waits.
  bool failing_ = false;
  // By "METHOD PATH BODY": the calls refused and not yet done. At most one
  // per label, the capacity, Ready, Allocate and a list value per slot.
  std::map<std::string, Refusal> refusals_;
  // The health ping's and Shutdown's refusals are said once until they
  // succeed; the ping comes again on its own period.
  std::array<bool, 8> refusalSaid_{};
  std::vector<Text> logLines_;
};

// "3:Ann": the list value of a joined player.
Text playerListValue(int64_t slot, TextView name);

}  // namespace zindle
