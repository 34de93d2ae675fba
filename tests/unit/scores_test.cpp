/*
 * Checks what players are told about scores and teams: the reply to a statistics request, the
 * names of teams, and how a team change or a team kill alters the state. The tests write slots and
 * team counters straight into the server, send a client message through the fake transport and
 * compare the texts that come out. Statistics go back to the asking player alone, while a team
 * change reaches all players and the console. Messages from the setup are cleared first where they
 * would mix with the answer.
 */
#include <gtest/gtest.h>

#include "arena.h"
#include "game/teams.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// The values to write into one slot. With joined false the client is only connected: it has a slot
// and appears in the statistics, but never completed the join.
struct Player {
  std::u32string name;
  int32_t team;
  int32_t kills;
  int32_t deaths;
  int32_t roundsWon;
  bool joined = true;
};

struct StatsCase {
  int64_t gameMode;
  std::vector<Player> players;  // slots 1, 2, ...; slot 1 asks
  std::array<int64_t, 3> teamKills;
  std::string expected;
};

// Entries follow each other without a separator, and a team without players still gets its
// sentence. Modes 0 and 5 answer with the bare prefix.
TEST(Statistics, TheWhoTextOfEachGameMode) {
  const Player alice{U"Alice", 1, 3, 1, 2};
  const Player bob{U"Bob", 1, 0, 2, 0};
  const Player carol{U"Carol", 2, 1, 0, 1};
  const StatsCase cases[] = {
      {1, {alice, bob}, {0, 0, 0}, "*smsg*Death match stats: Alice, 3/1Bob, 0/2"},
      {1, {alice, {U"Player 2", 0, 0, 0, 0, false}, carol}, {0, 0, 0},
       "*smsg*Death match stats: Alice, 3/1Player 2, 0/0Carol, 1/0"},
      {2, {alice, bob}, {0, 0, 0},
       "*smsg*Last Man Standing stats: Alice, 3/1, 2 rounds wonBob, 0/2, 0 rounds won"},
      {3, {alice, bob, carol}, {0, 3, 1},
       "*smsg*Team Death Match stats: Team Red, composed of Alice, Bob, with 3 killsTeam Blue, composed of Carol, "
       "with 1 kills"},
      {4, {alice, {U"Dave", 3, 0, 0, 0}}, {0, 2, 0},
       "*smsg*Team Death Match stats: Team Red, composed of Alice, with 2 killsTeam Blue, composed of with 0 kills"},
      {0, {alice, bob}, {0, 0, 0}, "*smsg*"},
      {5, {alice, bob}, {0, 0, 0}, "*smsg*"},
  };
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(c.expected);
    TestServer test;
    test.server.settings.gameMode = c.gameMode;
    test.useOpenMap(10, 10);
    int64_t slot = 1;
    for (const Player& p : c.players) {
      // Slot 1 is on connection 11 and slot 2 on connection 12, which is why 11 asks and 12 must
      // stay silent below.
      const ConnectionId id = 10 + slot;
      if (p.joined) {
        test.join(id);
      } else {
        test.connect(id);
      }
      // Filled in after the join, so the values of the case are the ones that stand when the
      // question comes.
      PlayerSlot& player = test.server.slot(slot++);
      player.name = p.name;
      player.team = p.team;
      player.kills = p.kills;
      player.deaths = p.deaths;
      player.roundsWon = p.roundsWon;
    }
    // The index is the team number: {0, 3, 1} gives Red 3 kills and Blue 1, whatever the players'
    // own counts say.
    for (size_t team = 0; team < c.teamKills.size(); ++team) test.server.teams.kills[team] = c.teamKills[team];
    test.transport.clearSent();
    test.send(11, "*who*$");
    EXPECT_EQ(utf8(test.messagesTo(11)), Texts{c.expected});
    EXPECT_EQ(utf8(test.messagesTo(12)), Texts{});
  }
}

// Numbers outside 1 to 4 give an empty name, including negative ones down to the smallest 64-bit
// value, which must not be used as an index.
TEST(TeamNames, NamesOnlyTheTeamsOfTheTables) {
  TestServer test;
  const std::pair<int64_t, std::string> cases[] = {
      {1, "Red"}, {2, "Blue"}, {3, "Team 3"}, {4, "Team 4"}, {0, ""},
      {5, ""},    {10, ""},    {11, ""},      {-1, ""},     {INT64_MIN, ""},
  };
  for (const auto& [team, name] : cases) EXPECT_EQ(toUtf8(teamName(test.server, team)), name) << team;
}

// team is the value expected in the slot afterwards, 0 where the change is refused. teamName is
// the name in the announcement, which is empty for teams without one.
struct TeamChangeCase {
  int64_t gameMode;
  std::string inbound;
  bool accepted;
  int32_t team;
  std::string teamName;
};

// Modes below 2 refuse the change; the others take teams 0 to 10, and a missing number counts as
// 0. A refusal is silent: nobody gets a message and the slot keeps its team.
TEST(TeamChange, IsTakenByModeAndAnnouncedToAll) {
  const TeamChangeCase cases[] = {
      {1, "*T*2$", false, 0, ""},
      {0, "*T*2$", false, 0, ""},
      {-3, "*T*2$", false, 0, ""},
      {2, "*T*2$", true, 2, "Blue"},  // no team rules, but taken
      {3, "*T*1$", true, 1, "Red"},
      {4, "*T*3$", true, 3, "Team 3"},
      {7, "*T*10$", true, 10, ""},
      {3, "*T*$", true, 0, ""},
      {3, "*T*11$", false, 0, ""},
      {3, "*T*-1$", false, 0, ""},
      {3, "*T*4294967298$", false, 0, ""},  // would be team 2 in 32 bits
  };
  for (const TeamChangeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.gameMode) + " " + c.inbound);
    Arena arena(c.gameMode);
    arena.server.slot(1).name = U"Alice";
    arena.console.lines.clear();
    arena.from(1, c.inbound);
    EXPECT_EQ(arena.server.slot(1).team, c.team);
    const std::string announcement = "Alice changed team to " + c.teamName;
    // The order matters: the change itself comes first, then the text about it. An accepted change
    // to team 10 has no name to show, so its text ends after "to ".
    const Texts expected =
        c.accepted ? Texts{"*T*1," + std::to_string(c.team), "*smsg*" + announcement} : Texts{};
    for (int64_t slot = 1; slot <= 3; ++slot) EXPECT_EQ(arena.received(Arena::tcp(slot)), expected) << slot;
    // Team changes go over TCP only, even to a player with a UDP peer.
    EXPECT_EQ(arena.received(Arena::udp(1)), Texts{});
    EXPECT_EQ(arena.consoleTexts(), c.accepted ? Texts{"Server: " + announcement} : Texts{});
  }
}

TEST(TeamChange, TheSameTeamAgainIsAnnouncedAgain) {
  Arena arena(3);
  arena.from(1, "*T*2$*T*2$");
  // Two changes with two messages each: the second is not suppressed, although the team stays the
  // same.
  EXPECT_EQ(arena.received(Arena::tcp(2)).size(), 4u);
}

TEST(TeamKills, KeepCountingAndNeverDropOnATeamKill) {
  Arena arena(3);
  arena.server.teams.kills[1] = 7;
  arena.place(1, 5000, 5000);
  arena.place(2, 8000, 5000);
  // Both players must be in team 1 before the hit, or it would not be a team kill. The sender pays
  // with its own count, which ends at -1, while the team's 7 stays.
  arena.from(1, "*T*1$");
  arena.from(2, "*T*1$");
  arena.random.push(0);
  arena.from(1, "*H*1,2,200,10$");
  EXPECT_EQ(arena.server.teams.kills[1], 7);
  EXPECT_EQ(arena.server.slot(1).kills, -1);
}

}  // namespace
}  // namespace zindle::testing
