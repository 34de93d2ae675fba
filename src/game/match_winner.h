// Who won the match in play, by the mode's own measure, as the players are
// told it at the match's end, as the log says it and as the match history
// keeps it.
#pragma once

#include "state/server.h"

namespace zindle {

struct MatchWinner {
  // "Match won by Ann with 3 kills", "Match won by Red team with 12 kills",
  // "Match drawn: Ann and Bob with 3 kills each", "Match over with no
  // winner: nobody scored"; empty when nobody is in the game to be told.
  Text told;
  // The same with the names as the log quotes them, and "Match over with
  // nobody in the game" for an empty one.
  Text logged;
  // What the history keeps: "Ann with 3 kills", "Red team with 12 kills",
  // "draw: Ann and Bob with 3 kills", "no winner: nobody scored", "nobody in
  // the game".
  Text kept;
};

// Measured over the players in the game now and, in the team modes, the
// teams' totals of this match (kills; in Capture the flag captures first,
// kills between equals). Death match counts kills, Last Man Standing
// rounds won. A winner needs more than anyone else, and more than 0.
MatchWinner matchWinner(const Server& server);

}  // namespace zindle
