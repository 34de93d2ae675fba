/*
 * Turns the current figures into one result worded three ways. Joined players, or teams in modes 3
 * and above, become contenders with a first and a second measure; one pass keeps the best and
 * those equal to it, and their number decides between a win and a draw. Nothing is changed or sent
 * here, so the figures must still stand when it is called, before the slots are reset.
 */
#include "game/match_winner.h"

#include <vector>

#include "base/numbers.h"
#include "game/teams.h"

namespace zindle {

namespace {

// A draw names this many; the rest are counted ("and 3 more"), so that a
// hundred players tied at 0 make no line of a hundred names.
constexpr size_t kDrawNamesShown = 5;

struct Contender {
  Text name;         // as the players know it
  Text loggedName;   // as the log quotes it
  int64_t first = 0;   // the measure
  int64_t second = 0;  // Capture the flag: kills between equal captures
};

Text counted(int64_t value, const char32_t* one, const char32_t* many) {
  return formatInteger(value) + U" " + (value == 1 || value == -1 ? one : many);
}

// "Red" becomes "Red team", "Team 3" stays as it is, and a team 7 without a name becomes "team 7".
Text teamLabel(const Server& server, int64_t team) {
  const Text name = teamName(server, team);
  if (name.empty()) return U"team " + formatInteger(team);
  // "Team 3" names itself a team already.
  if (name.rfind(U"Team ", 0) == 0) return name;
  return name + U" team";
}

Text namesOf(const std::vector<const Contender*>& tied, bool logged) {
  Text text;
  const size_t shown = tied.size() > kDrawNamesShown ? kDrawNamesShown : tied.size();
  for (size_t i = 0; i < shown; ++i) {
    // " and " comes before the last name only when no count follows: three names give "A, B and
    // C", seven give "A, B, C, D, E and 2 more".
    if (i > 0) text += i + 1 == shown && tied.size() == shown ? U" and " : U", ";
    text += logged ? tied[i]->loggedName : tied[i]->name;
  }
  if (tied.size() > shown) text += U" and " + formatInteger(static_cast<int64_t>(tied.size() - shown)) + U" more";
  return text;
}

}  // namespace

MatchWinner matchWinner(const Server& server) {
  const int64_t mode = server.settings.gameMode;
  const bool teams = mode >= 3;
  const bool flag = mode == 4;
  std::vector<Contender> contenders;
  std::vector<bool> teamSeen(static_cast<size_t>(kTeamRows), false);
  bool anyone = false;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    if (player.joined != 1) continue;
    anyone = true;
    if (teams) {
      // The team is used as an index, so a number outside the table is passed over; such a player
      // still counts as someone in the game.
      if (isTeamNumber(player.team)) teamSeen[static_cast<size_t>(player.team)] = true;
      continue;
    }
    contenders.push_back({player.name, clippedForLog(player.name), mode == 2 ? player.roundsWon : player.kills, 0});
  }
  MatchWinner winner;
  // told stays empty, which keeps journalMatchEnd from broadcasting. This comes before the team
  // totals are looked at, so points left by teams that have gone win nothing on an empty server.
  if (!anyone) {
    winner.logged = U"Match over with nobody in the game";
    winner.kept = U"nobody in the game";
    return winner;
  }
  if (teams) {
    // A team that scored and has gone counts as much as one still there.
    for (int64_t team = 0; team < kTeamRows; ++team) {
      const int64_t kills = server.teams.matchKills[static_cast<size_t>(team)];
      const int64_t captures = server.teams.matchCaptures[static_cast<size_t>(team)];
      if (!teamSeen[static_cast<size_t>(team)] && kills == 0 && captures == 0) continue;
      const Text label = teamLabel(server, team);
      contenders.push_back({label, label, flag ? captures : kills, flag ? kills : 0});
    }
  }
  const auto measure = [&](const Contender& c) -> Text {
    if (flag) return counted(c.first, U"capture", U"captures") + U" and " + counted(c.second, U"kill", U"kills");
    if (mode == 2) return counted(c.first, U"round won", U"rounds won");
    return counted(c.first, U"kill", U"kills");
  };
  // These point into contenders, which must not grow from here on.
  std::vector<const Contender*> best;
  for (const Contender& c : contenders) {
    // The second measure counts only between equal firsts: 2 captures and 1 kill beat 1 capture
    // and 9 kills. A better contender replaces the whole list, an equal one joins it.
    if (best.empty() || c.first > best[0]->first || (c.first == best[0]->first && c.second > best[0]->second)) {
      best.assign(1, &c);
    } else if (c.first == best[0]->first && c.second == best[0]->second) {
      best.push_back(&c);
    }
  }
  // Either measure above 0 is enough: in mode 4 a team with 0 captures and 2 kills can win.
  // Elsewhere second is 0, so a best of 0 or -1 kills means no winner.
  if (best.empty() || (best[0]->first <= 0 && best[0]->second <= 0)) {
    winner.told = U"Match over with no winner: nobody scored";
    winner.logged = winner.told;
    winner.kept = U"no winner: nobody scored";
    return winner;
  }
  // Everyone in best has the same two measures, so the first one's score serves for all.
  const Text score = measure(*best[0]);
  if (best.size() == 1) {
    winner.told = U"Match won by " + best[0]->name + U" with " + score;
    winner.logged = U"Match won by " + best[0]->loggedName + U" with " + score;
    winner.kept = best[0]->name + U" with " + score;
    return winner;
  }
  winner.told = U"Match drawn: " + namesOf(best, false) + U" with " + score + U" each";
  winner.logged = U"Match drawn: " + namesOf(best, true) + U" with " + score + U" each";
  winner.kept = U"draw: " + namesOf(best, false) + U" with " + score;
  return winner;
}

}  // namespace zindle
