// Map rotation: after enough kills by one player or enough minutes the
// players are told to reconnect, every slot is freed and the next map loads.
#pragma once

#include "state/server.h"
#include "storage/map_files.h"

namespace zindle {

// Called once per pass: ends the match when due (endMatch).
void checkRotation(Server& server);

// The end of a match by its own rule (kills or minutes): the next map of the
// list (changeMap), or, when it is the last of state.matchLimit counted
// matches, the match's end journalled and the server on its way out
// (exitRequested), nobody told to reconnect. Counted is a match somebody
// joined that was ended so.
void endMatch(Server& server, MatchEndReason reason);
// Whether the last match has been played (--matches).
bool allMatchesPlayed(const ServerState& state);

// When rotation by minutes is next due, whatever happens before; INT64_MAX
// when the server does not rotate by time.
int64_t nextTimedRotationMs(Server& server);

// What the operator's pages tell of the coming rotation, by the same rules.
struct RotationOutlook {
  bool rotates = false;  // a list of one map never rotates
  Text nextMap;          // the list's next entry; one that cannot be loaded then is skipped
  int64_t dueAtMs = INT64_MAX;  // by minutes (nextTimedRotationMs); INT64_MAX: not by time
  int64_t killsLeft = -1;       // kills the leading player still needs; -1: not by kills
  int64_t notBeforeMs = 0;      // no rotation, by kills or minutes, before the clock reaches this
};
RotationOutlook rotationOutlook(Server& server);

// Moves to the next map of the list that can be loaded, wrapping at its end,
// and sets mapStartTime. Each map is read whole before anyone is told
// anything; one that cannot be loaded is logged ("Could not load map NAME:
// REASON") and skipped. When none can, nothing is sent, the current map
// stays in play and only mapStartTime is set, so the next try comes one
// rotation period later. True when a map was put in play.
bool changeMap(Server& server, MatchEndReason reason = MatchEndReason::operatorCommand);

// The change-over to a map already read, shared by rotation and the
// operator's "map" command: the match's end journalled, "*RECONNECT*" to
// everyone, upper.changeOverBegins, a pause of 1000 ms, every slot freed,
// the map put in play, a pause of 7000 ms, with its three log lines.
// Nothing in it can fail.
// Touches neither mapListPosition nor mapStartTime.
void changeOver(Server& server, LoadedMap&& map, MatchEndReason reason = MatchEndReason::operatorCommand);

// Tells the journal that the match ends, with every joined player's figures
// as they stand; the change-over does it before freeing the slots, the stop
// before the server goes.
void journalMatchEnd(Server& server, MatchEndReason reason);

}  // namespace zindle
