// When the main loop must next look at its work. A server with players keeps
// a pass every 16 ms; one with nobody and nothing pending has no work until
// input arrives or a timed task falls due, and sleeps until then, so that an
// empty server costs next to nothing. And when an emptied server should end
// by itself (--exit-when-empty), so that a fleet can replace a used server
// with a fresh one.
#pragma once

#include <cstdint>

#include "state/server.h"

namespace zindle {

// The periods of the main loop's own timers.
constexpr int64_t kRecountPeriodMs = 10000;
constexpr int64_t kLogReopenPeriodMs = 5000;
constexpr int64_t kVersionCheckPeriodMs = 3600000;

// No connection, no UDP peer, no slot in use, nothing waiting to be read,
// and no round that a stale count of players could start.
bool serverIsEmpty(Server& server);

// The first moment at which a pass of an empty server would do anything:
// the recount, the log re-open, the version check, rotation by minutes,
// an object placed again, the end of a round's pause.
int64_t nextTimedTaskMs(Server& server);

// When what the transport holds back is sent (Transport::sendHeldMessages):
// every intervalMs, on a grid that starts with the passes' own and moves on
// as theirs does after a long pause, so that at the default, one pass, the
// messages leave right after each pass. 0: nothing is held, no beat.
class SendBeat {
 public:
  SendBeat(int64_t intervalMs, int64_t firstMs);

  // After any work of the loop: sends what is held once the beat is due.
  void afterWork(Server& server, int64_t nowMs);
  // When the loop must wake for the beat: its next one while something is
  // held, INT64_MAX otherwise.
  int64_t wakeAtMs(const Server& server) const;

 private:
  int64_t intervalMs_;
  int64_t nextMs_;
};

// Ends a server that players have used, or that was allocated to a match
// (under Agones), once it has been without anyone for the given time: an
// allocated server that nobody joins goes too. Nobody means no slot in use:
// a connection still in its handshake counts as somebody. A map change frees
// every slot while its players reconnect, so on a server players have used
// the count starts again after one.
class EmptyServerExit {
 public:
  // seconds 0: never.
  explicit EmptyServerExit(int64_t seconds);

  // After each pass: whether the server should end now. allocated: the
  // fleet says the server was allocated.
  bool due(Server& server, bool allocated = false);
  // When due may next answer true if nobody comes; INT64_MAX when it will not.
  int64_t dueAtMs() const;

 private:
  int64_t limitMs_;
  bool used_ = false;
  int64_t emptySinceMs_ = -1;
  int64_t lastMapStartMs_ = -1;
};

}  // namespace zindle
