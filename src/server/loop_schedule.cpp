#include "server/loop_schedule.h"

#include <algorithm>
#include <cstdint>

#include "game/map_rotation.h"
#include "game/periodic_tasks.h"

namespace zindle {

namespace {

bool anySlotInUse(Server& server) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined == 1 || player.connection != kNoConnection) return true;
  }
  return false;
}

}  // namespace

bool serverIsEmpty(Server& server) {
  if (!server.transport.isIdle() || !server.defences.openConnections.empty() || anySlotInUse(server)) return false;
  // A Capture the flag round starts on the count of players, which is taken
  // again within ten seconds; until then the passes go on as they would.
  return !(server.settings.gameMode == 4 && server.state.joinedCount > 1);
}

int64_t nextTimedTaskMs(Server& server) {
  const ServerState& state = server.state;
  // Each timer runs once more than its period has passed.
  int64_t due = state.logReopenTime + kLogReopenPeriodMs + 1;
  if (state.recountTime >= 0) due = std::min(due, state.recountTime + kRecountPeriodMs + 1);
  due = std::min(due, state.versionCheckTime + kVersionCheckPeriodMs + 1);
  due = std::min(due, nextTimedRotationMs(server));
  return std::min(due, nextUnattendedTaskMs(server));
}

SendBeat::SendBeat(int64_t intervalMs, int64_t firstMs) : intervalMs_(std::max<int64_t>(intervalMs, 0)), nextMs_(firstMs) {}

void SendBeat::afterWork(Server& server, int64_t nowMs) {
  if (intervalMs_ == 0 || nowMs < nextMs_) return;
  server.transport.sendHeldMessages();
  nextMs_ += intervalMs_;
  if (nextMs_ <= nowMs) nextMs_ = nowMs + intervalMs_;
}

int64_t SendBeat::wakeAtMs(const Server& server) const {
  return intervalMs_ > 0 && server.transport.holdsMessages() ? nextMs_ : INT64_MAX;
}

EmptyServerExit::EmptyServerExit(int64_t seconds) : limitMs_(seconds > 0 ? seconds * 1000 : 0) {}

bool EmptyServerExit::due(Server& server, bool allocated) {
  if (limitMs_ == 0) return false;
  const int64_t now = server.elapsedMs();
  if (anySlotInUse(server)) {
    used_ = used_ || std::any_of(server.players.begin() + 1, server.players.begin() + server.settings.maxPlayers + 1,
                                 [](const PlayerSlot& player) { return player.joined == 1; });
    emptySinceMs_ = -1;
  } else if (used_ && (emptySinceMs_ < 0 || server.state.mapStartTime != lastMapStartMs_)) {
    emptySinceMs_ = now;
  } else if (allocated && emptySinceMs_ < 0) {
    // Allocated, and nobody has joined yet: counted from the allocation (or
    // from the last to leave in their handshake). Nobody left the game for
    // a map change, so one does not start it again: a server rotating every
    // minute would otherwise never end.
    emptySinceMs_ = now;
  }
  lastMapStartMs_ = server.state.mapStartTime;
  return emptySinceMs_ >= 0 && now - emptySinceMs_ >= limitMs_;
}

int64_t EmptyServerExit::dueAtMs() const { return emptySinceMs_ < 0 ? INT64_MAX : emptySinceMs_ + limitMs_; }

}  // namespace zindle
