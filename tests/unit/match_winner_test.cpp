// The match's winner by each mode's measure: a player or a team, a draw,
// nobody scored, nobody there.
#include <gtest/gtest.h>

#include "game/match_winner.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// The members are filled in order and those left out stay 0, so {9, 1} means nine kills and one
// round won, and {2, 0, 2} means two kills on team 2.
struct Figures {
  int32_t kills = 0;
  int32_t rounds = 0;
  int32_t team = 0;
};

TEST(MatchWinner, EachModeMeasuresItsOwnScore) {
  const struct Case {
    const char* what;
    int64_t mode;
    std::vector<Figures> players;  // slots 1.. in order, all in the game
    // Indexed by team number, where 1 is told as Red and 2 as Blue: {0, 8, 12} gives Red 8 and
    // Blue 12, and the entries left out are 0.
    std::array<int64_t, 5> teamKills;
    std::array<int64_t, 5> teamCaptures;
    std::string told;
    std::string kept;
  } cases[] = {
      {"death match", 1, {{3}, {5}, {1}}, {}, {}, "Match won by Player 2 with 5 kills", "Player 2 with 5 kills"},
      {"one kill", 1, {{1}, {0}}, {}, {}, "Match won by Player 1 with 1 kill", "Player 1 with 1 kill"},
      {"a draw", 1, {{4}, {2}, {4}}, {}, {}, "Match drawn: Player 1 and Player 3 with 4 kills each",
       "draw: Player 1 and Player 3 with 4 kills"},
      {"nobody scored", 1, {{0}, {0}}, {}, {}, "Match over with no winner: nobody scored", "no winner: nobody scored"},
      {"alone without a kill", 0, {{0}}, {}, {}, "Match over with no winner: nobody scored",
       "no winner: nobody scored"},
      // Kills count for nothing in Last Man Standing: rounds do.
      {"last man standing", 2, {{9, 1}, {0, 2}}, {}, {}, "Match won by Player 2 with 2 rounds won",
       "Player 2 with 2 rounds won"},
      {"rounds drawn", 2, {{0, 1}, {0, 1}}, {}, {}, "Match drawn: Player 1 and Player 2 with 1 round won each",
       "draw: Player 1 and Player 2 with 1 round won"},
      // The team totals of the match, not the players' own kills.
      {"team death match", 3, {{12, 0, 1}, {2, 0, 2}}, {0, 8, 12}, {}, "Match won by Blue team with 12 kills",
       "Blue team with 12 kills"},
      {"a numbered team", 3, {{1, 0, 3}, {0, 0, 1}}, {0, 1, 0, 2}, {}, "Match won by Team 3 with 2 kills",
       "Team 3 with 2 kills"},
      // A team that scored and left still counts.
      {"a team gone", 3, {{0, 0, 1}}, {0, 1, 4}, {}, "Match won by Blue team with 4 kills", "Blue team with 4 kills"},
      {"teams drawn", 5, {{1, 0, 1}, {1, 0, 2}}, {0, 1, 1}, {}, "Match drawn: Red team and Blue team with 1 kill each",
       "draw: Red team and Blue team with 1 kill"},
      // Captures first, kills between equals.
      {"capture the flag", 4, {{0, 0, 1}, {9, 0, 2}}, {0, 0, 9}, {0, 1, 0},
       "Match won by Red team with 1 capture and 0 kills", "Red team with 1 capture and 0 kills"},
      {"captures equal", 4, {{2, 0, 1}, {3, 0, 2}}, {0, 2, 3}, {0, 2, 2},
       "Match won by Blue team with 2 captures and 3 kills", "Blue team with 2 captures and 3 kills"},
      {"no capture, no kill", 4, {{0, 0, 1}, {0, 0, 2}}, {}, {}, "Match over with no winner: nobody scored",
       "no winner: nobody scored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so no score or player carries over from the one before.
    TestServer test;
    Server& server = test.server;
    server.settings.gameMode = c.mode;
    for (size_t i = 0; i < c.players.size(); ++i) {
      const int64_t slot = test.join(static_cast<ConnectionId>(11 + i));
      // The figures below are written by slot number, so a join that landed elsewhere would credit
      // the wrong player.
      ASSERT_EQ(slot, static_cast<int64_t>(i) + 1);
      server.slot(slot).kills = c.players[i].kills;
      server.slot(slot).roundsWon = c.players[i].rounds;
      server.slot(slot).team = c.players[i].team;
    }
    for (size_t team = 0; team < c.teamKills.size(); ++team) {
      server.teams.matchKills[team] = c.teamKills[team];
      server.teams.matchCaptures[team] = c.teamCaptures[team];
    }
    // The server run's totals are not the match's.
    server.teams.kills[1] = 1000;
    // Had the run's total been read, Red's 1000 would beat Blue's 12 in the team death match case.
    const MatchWinner winner = matchWinner(server);
    EXPECT_EQ(toUtf8(winner.told), c.told);
    EXPECT_EQ(toUtf8(winner.logged), c.told);
    // The kept form drops the "Match won by" opening, and a draw loses its closing "each".
    EXPECT_EQ(toUtf8(winner.kept), c.kept);
  }
}

TEST(MatchWinner, ADrawOfManyNamesFiveAndCountsTheRestAndNobodyThereIsToldNothing) {
  TestServer test;
  Server& server = test.server;
  // Eight connections must get slots 1 to 8, since the scores below are written to those slots.
  server.settings.maxPlayers = 8;
  for (ConnectionId connection = 11; connection <= 18; ++connection) test.join(connection);
  // All eight are level on 0 kills, yet that is no draw: a best score of 0 means nobody scored.
  const MatchWinner draw = matchWinner(server);
  EXPECT_EQ(toUtf8(draw.told), "Match over with no winner: nobody scored");
  // Eight players tie on 2 kills; five are named and the remaining 8 - 5 = 3 are only counted.
  for (int64_t slot = 1; slot <= 8; ++slot) server.slot(slot).kills = 2;
  EXPECT_EQ(toUtf8(matchWinner(server).told),
            "Match drawn: Player 1, Player 2, Player 3, Player 4, Player 5 and 3 more with 2 kills each");

  // A name as the log quotes it: clipped.
  server.slot(1).kills = 3;
  server.slot(1).name = Text(300, U'x');
  // Slot 1's 3 kills beat the 2 of the other seven, so a single name is told and its length alone
  // is under test.
  const MatchWinner long_ = matchWinner(server);
  EXPECT_EQ(long_.told, U"Match won by " + Text(300, U'x') + U" with 3 kills");
  // Players are told all 300 characters while the log line is shorter; the exact length of the
  // clipped name is not pinned here.
  EXPECT_LT(long_.logged.size(), long_.told.size());

  // Nobody has joined this second server. The told text is then empty, but the logged and kept
  // texts still say why there is no winner.
  TestServer empty;
  const MatchWinner nobody = matchWinner(empty.server);
  EXPECT_TRUE(nobody.told.empty());
  EXPECT_EQ(toUtf8(nobody.logged), "Match over with nobody in the game");
  EXPECT_EQ(toUtf8(nobody.kept), "nobody in the game");
}

}  // namespace
}  // namespace zindle::testing
