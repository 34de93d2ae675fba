// A match's record as the history builds it from the game's journal, played
// by the real game code: kills, a team kill, team changes, a leave and a
// rejoin under the same name, and the map change that ends it.
#include <gtest/gtest.h>

#include "game/combat.h"
#include "game/map_rotation.h"
#include "history/match_record.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// 2027-01-03T12:00:00Z when the server's clock reads 0.
constexpr int64_t kWallOffsetMs = 1798977600000;

// Maps a and b are files in the working directory; a team game on a.
struct RecordedGame : InTemporaryDirectory {
  RecordedGame() {
    playFirstOfTwoMaps(*this, test);
    test.server.settings.gameMode = 3;
  }
  void read() { recorder.read(test.server.journal, kWallOffsetMs); }
  void joinAs(ConnectionId connection, const std::string& name, int team) {
    test.join(connection);
    test.send(connection, "*me*" + name + "$");
    test.send(connection, "*T*" + std::to_string(team) + "$");
  }

  TestServer test;
  int ids = 0;
  MatchRecorder recorder{"arena:6789", [this] { return "match-" + std::to_string(++ids); }};
};

TEST(MatchRecord, KeepsEveryPlayerOfTheMatchWithTheServersOwnFigures) {
  RecordedGame game;
  // The first map is put in play before anyone comes, as at start-up; the
  // change-over puts it in play after a second.
  const int64_t start = game.test.clock.elapsedMs() + 1000;
  changeMap(game.test.server);
  game.read();
  // The game names the match when it puts the map in play; the record and
  // the match's replay carry that name.
  const JournalEntry* started = game.test.server.journal.entry(game.test.server.journal.lastNumber());
  ASSERT_TRUE(started != nullptr && started->kind == JournalKind::matchStart);
  const std::string matchId = toUtf8(started->name);
  EXPECT_EQ(matchId.size(), 36u);
  game.joinAs(11, "Ann", 1);
  game.joinAs(12, "Bob", 2);
  game.joinAs(13, "Cid", 1);
  Server& server = game.test.server;
  deathSequence(server, 2, 1);
  deathSequence(server, 2, 1);
  deathSequence(server, 3, 1);  // a team kill: Ann's kills go down
  game.read();
  game.test.clock.advance(10000);
  game.test.send(12, "*DISCON*$");
  game.read();
  // Bob comes back under his name, in the other team, and scores.
  game.joinAs(14, "Bob", 1);
  game.test.send(14, "*T*2$");
  deathSequence(server, 1, 2);
  game.test.clock.advance(5000);
  EXPECT_TRUE(game.recorder.takeFinished().empty());
  changeMap(server, MatchEndReason::kills);
  game.read();

  const std::vector<MatchRecord> matches = game.recorder.takeFinished();
  ASSERT_EQ(matches.size(), 1u);
  const MatchRecord& m = matches[0];
  EXPECT_EQ(m.id, matchId);
  EXPECT_EQ(m.server, "arena:6789");
  EXPECT_EQ(m.map, "b");
  EXPECT_EQ(m.mapSha3.size(), 64u);
  EXPECT_EQ(m.mode, "team-deathmatch");
  EXPECT_EQ(m.startedAt, isoTime(kWallOffsetMs + start));
  // 7 s of the first change-over, 15 s of play, and the second change-over
  // tells the players, waits a second, then ends the match.
  EXPECT_EQ(m.endedAt, isoTime(kWallOffsetMs + start + 23000));
  EXPECT_EQ(m.endReason, "kills");
  EXPECT_EQ(m.teamKills, 1);
  struct Expected {
    std::string name;
    int64_t team, kills, deaths, seconds;
  } expected[] = {{"Bob", 2, 1, 2, 16}, {"Ann", 1, 1, 1, 16}, {"Cid", 1, 0, 1, 16}};
  ASSERT_EQ(m.players.size(), 3u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const MatchPlayer* found = nullptr;
    for (const MatchPlayer& p : m.players) {
      if (p.name == e.name) found = &p;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->team, e.team);
    EXPECT_EQ(found->kills, e.kills);
    EXPECT_EQ(found->deaths, e.deaths);
    EXPECT_EQ(found->secondsPlayed, e.seconds);
    EXPECT_TRUE(found->atEnd);
  }
}

TEST(MatchRecord, AMatchNobodyJoinedIsNotKeptAndOneLeftBeforeTheEndIsNotAtTheEnd) {
  RecordedGame game;
  changeMap(game.test.server);
  changeMap(game.test.server);
  game.read();
  EXPECT_TRUE(game.recorder.takeFinished().empty());

  game.joinAs(11, "Ann", 0);
  game.joinAs(12, "Bob", 0);
  game.test.send(12, "*DISCON*$");
  journalMatchEnd(game.test.server, MatchEndReason::shutdown);
  game.read();
  const std::vector<MatchRecord> matches = game.recorder.takeFinished();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].endReason, "shutdown");
  ASSERT_EQ(matches[0].players.size(), 2u);
  EXPECT_EQ(matches[0].players[0].name, "Bob");
  EXPECT_FALSE(matches[0].players[0].atEnd);
  EXPECT_EQ(matches[0].players[1].name, "Ann");
  EXPECT_TRUE(matches[0].players[1].atEnd);
}

TEST(MatchRecord, RoundsOfLastManStandingAreKeptWithTheirWinner) {
  RecordedGame game;
  changeMap(game.test.server);
  game.joinAs(11, "Ann", 0);
  game.test.server.journal.noteRoundWon(game.test.clock.elapsedMs(), 1, U"Ann", 0);
  changeMap(game.test.server, MatchEndReason::minutes);
  game.read();
  const std::vector<MatchRecord> matches = game.recorder.takeFinished();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].endReason, "minutes");
  ASSERT_EQ(matches[0].rounds.size(), 1u);
  EXPECT_EQ(matches[0].rounds[0].winnerName, "Ann");
}

TEST(MatchRecord, UuidsAreVersionFourAndDiffer) {
  const std::string a = randomUuid();
  const std::string b = randomUuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(isoTime(kWallOffsetMs), "2027-01-03T12:00:00Z");
}

}  // namespace
}  // namespace zindle::testing
