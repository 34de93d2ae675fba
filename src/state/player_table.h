// Operations on the player table and the shared helpers of the game state.
#pragma once

#include "state/server.h"

namespace zindle {

// Tables to their start-up values: every numeric cell 0, every text empty,
// every map object -1, team names filled, slots 1..maxPlayers (the built-in 8)
// with lifeState, moveState and shotState -1 and no connection.
void initializeTables(Server& server);
// The name the server gives a team: "Red" for 1, "Blue" for 2, "Team " and
// the number for 3 up to teamCount; the empty text for any other.
Text standardTeamName(int64_t team, int64_t teamCount = kTeamCount);

// A slot taken by a connection from address: the allowance starts afresh,
// but with the log budget the address left behind in a slot reset lately.
void startAllowance(Server& server, int64_t slot, const std::string& address);
void resetSlot(Server& server, int64_t slot);

// Writes a line that the player in slot caused, when its log budget has
// room (defences.h); otherwise the line is dropped and counted, and the log
// says so once a minute. Either way the game goes on as if it had been
// written. The line is about that player: the fields not given are the
// slot, its name as of now and the address its connection came from.
void logPlayerLine(Server& server, int64_t slot, TextView text, LogFields fields = {});
void resetAllSlots(Server& server);
int64_t findFreeSlot(const Server& server);
int64_t slotOfConnection(const Server& server, ConnectionId connection);
void countJoinedPlayers(Server& server);

struct Cell {
  int64_t x = 0;
  int64_t y = 0;
};

// A random free cell of the current map. On a map without one the draw
// could never end; it then gives cell (0, 0).
Cell randomFreeCell(Server& server);

}  // namespace zindle
