// Capture the flag: take, drop, who has it, capture. Apart from distances
// nothing is checked: neither who carries the flag nor whether a round runs.
#include "base/numbers.h"
#include "game/handlers.h"
#include "game/positions.h"
#include "game/teams.h"
#include "net/send.h"

namespace zindle {

namespace {

// Both reaches are exclusive, because the handlers refuse at >=: a player exactly 5 cells from the
// flag cannot take it, and one exactly 10 cells from the base cannot capture.
constexpr int64_t kTakeReachCells = 5;
constexpr int64_t kCaptureReachCells = 10;

bool flagMode(const Server& server) { return server.settings.gameMode == 4; }

}  // namespace

void handleTakeFlag(Server& server, const MessageFields& /*fields*/) {
  if (!flagMode(server)) return;
  ServerState& state = server.state;
  const PlayerSlot& player = server.sender();
  // The flag is stored in the units roundedPosition gives (see handleDropFlag), so both points are
  // turned into cells before they are compared with the reach.
  const float flagX = inCells(static_cast<double>(state.flagX));
  const float flagY = inCells(static_cast<double>(state.flagY));
  if (pointDistance(inCells(player.x), inCells(player.y), flagX, flagY) >= kTakeReachCells) return;
  state.flagCarrier = state.senderSlot;
  server.actions.noteFlag(server.elapsedMs(), ActionKind::flagTaken, state.senderSlot, player.team);
  broadcastTcp(server, U"*FR*" + formatInteger(state.senderSlot));
  broadcastTcp(server, U"*smsg*" + teamName(server, player.team) + U" got the flag!");
}

void handleDropFlag(Server& server, const MessageFields& /*fields*/) {
  if (!flagMode(server)) return;
  ServerState& state = server.state;
  const PlayerSlot& player = server.sender();
  // The flag lands at the sender's last stored position. It must be stored before "*FP*" goes out
  // below, which reads it back from the state.
  state.flagX = roundedPosition(player.x);
  state.flagY = roundedPosition(player.y);
  broadcastTcp(server, U"*smsg*" + teamName(server, player.team) + U" lost the flag!");
  // 0 stands for no carrier, as player slots count from 1.
  state.flagCarrier = 0;
  server.actions.noteFlag(server.elapsedMs(), ActionKind::flagDropped, state.senderSlot, player.team);
  broadcastTcp(server, U"*FP*" + formatInteger(state.flagX) + U"," + formatInteger(state.flagY));
}

// Answers in every game mode, unlike the other handlers here, and tells only the sender.
void handleFlagHolder(Server& server, const MessageFields& /*fields*/) {
  const int64_t carrier = server.state.flagCarrier;
  // The carrier is used as an index, so its range is checked first; outside it the name is empty.
  // With no carrier this reads the name held in slot 0.
  const Text name = carrier >= 0 && carrier <= kMaxPlayerSlots ? server.slot(carrier).name : Text();
  sendTcp(server, server.state.senderSlot, U"*smsg*" + name + U" has the flag");
}

void handleCaptureFlag(Server& server, const MessageFields& /*fields*/) {
  if (!flagMode(server)) return;
  ServerState& state = server.state;
  PlayerSlot& player = server.sender();
  // Only teams 0..4 have a base; a capture for any other team has nowhere
  // to be brought to.
  if (player.team < 0 || player.team >= kTeamBaseRows) return;
  const TeamTables::Base& base = server.teams.base[static_cast<size_t>(player.team)];
  // A base is already given in cells, unlike the flag's position, so only the player's point is
  // converted.
  if (pointDistance(inCells(player.x), inCells(player.y), toFloat32(static_cast<double>(base.x)),
                    toFloat32(static_cast<double>(base.y))) >= kCaptureReachCells) {
    return;
  }
  state.roundState = 1;
  // The tag that carries the taker's slot in handleTakeFlag carries -1 here, which is no slot.
  broadcastTcp(server, U"*FR*-1");
  broadcastTcp(server, U"*smsg*" + teamName(server, player.team) + U" has won!");
  state.flagCarrier = 0;
  state.flagX = 0;
  state.flagY = 0;
  player.flagCaptures = wrappingAdd32(player.flagCaptures, 1);
  // The early return on the team above also keeps a negative number from turning into a huge index
  // here.
  int64_t& teamCaptures = server.teams.matchCaptures[static_cast<size_t>(player.team)];
  teamCaptures = wrappingAdd64(teamCaptures, 1);
  ++server.counters.captures;
  server.journal.noteCapture(server.elapsedMs(), state.senderSlot, player.name, player.team,
                             teamName(server, player.team));
  state.roundOver = 1;
  state.roundEndTime = server.elapsedMs();
  broadcastTcp(server, U"*ST*");
}

}  // namespace zindle
