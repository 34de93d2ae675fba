// Team numbers as the game shows them. A team number comes from a client or
// a slot, so it may lie outside the team tables (teams 0..10); every lookup
// goes through here so that such a number never indexes a table.
#pragma once

#include "state/server.h"

namespace zindle {

inline bool isTeamNumber(int64_t team) { return team >= 0 && team < kTeamRows; }

// The team's name ("Red", "Blue", "Team 3", ...); empty for team 0, for the
// unnamed teams and for any number outside the tables.
inline Text teamName(const Server& server, int64_t team) {
  return isTeamNumber(team) ? server.teams.names[static_cast<size_t>(team)] : Text();
}

}  // namespace zindle
