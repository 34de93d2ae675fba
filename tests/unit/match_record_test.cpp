// A match's record as the history builds it from the game's journal, played
// by the real game code: kills, a team kill, team changes, a leave and a
// rejoin under the same name, and the map change that ends it.
#include <gtest/gtest.h>

#include "game/combat.h"
#include "game/map_rotation.h"
#include "history/history_service.h"
#include "history/match_record.h"
#include "history/match_spool.h"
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

// Last Man Standing: the deaths of every round and the rounds won, summed
// over a name's visits.
TEST(MatchRecord, KeepsTheDeathsOfEveryRoundAndTheRoundsWonOfEveryVisit) {
  RecordedGame game;
  Server& server = game.test.server;
  server.settings.gameMode = 2;
  changeMap(server);
  game.read();
  game.joinAs(11, "Ann", 0);
  game.joinAs(12, "Bob", 0);
  for (int round = 0; round < 3; ++round) {
    server.slot(2).deaths = 0;  // as each round's start has it
    deathSequence(server, 2, 1);
    deathSequence(server, 2, 1);
  }
  server.slot(1).roundsWon = 3;
  game.test.send(11, "*DISCON*$");
  game.joinAs(13, "Ann", 0);
  server.slot(1).roundsWon = 1;
  changeMap(server, MatchEndReason::operatorCommand);
  game.read();
  const std::vector<MatchRecord> matches = game.recorder.takeFinished();
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].players.size(), 2u);
  for (const MatchPlayer& p : matches[0].players) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.deaths, p.name == "Bob" ? 6 : 0);
    EXPECT_EQ(p.roundsWon, p.name == "Ann" ? 4 : 0);
  }
  // Told by the figures at the end: Ann's second visit won one round.
  EXPECT_EQ(matches[0].winner, "Ann with 1 round won");
}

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
  // 7 s of the first change-over and 15 s of play; the second change-over
  // ends the match as it begins, so its pauses count as no one's play.
  EXPECT_EQ(m.endedAt, isoTime(kWallOffsetMs + start + 22000));
  EXPECT_EQ(m.endReason, "kills");
  EXPECT_EQ(m.teamKills, 1);
  // The teams' kills of the match: Ann's two of Bob, Bob's one of Ann.
  EXPECT_EQ(m.winner, "Red team with 2 kills");
  struct Expected {
    std::string name;
    int64_t team, kills, deaths, seconds;
  } expected[] = {{"Bob", 2, 1, 2, 15}, {"Ann", 1, 1, 1, 15}, {"Cid", 1, 0, 1, 15}};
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

// A checkpoint is the match in play as it stands, under the id its end will
// have: the rows of those who left, and those in the game with the figures
// the game holds for them now. Taking one changes nothing of the match's
// end.
TEST(MatchRecord, ACheckpointIsTheMatchInPlayAsItStandsAndLeavesItsEndAsItWouldBe) {
  RecordedGame game;
  Server& server = game.test.server;
  MatchRecorder plain{"arena:6789", [] { return std::string("unused"); }};
  changeMap(server);
  game.read();
  plain.read(server.journal, kWallOffsetMs);
  const std::string matchId = toUtf8(server.journal.entry(server.journal.lastNumber())->name);
  const auto checkpoint = [&] {
    return game.recorder.checkpoint(standingIn(server), game.test.clock.elapsedMs(), kWallOffsetMs);
  };
  // Nobody joined yet: nothing to keep.
  EXPECT_FALSE(checkpoint().has_value());
  const int64_t start = game.test.clock.elapsedMs();
  game.joinAs(11, "Ann", 1);
  game.joinAs(12, "Bob", 2);
  deathSequence(server, 2, 1);
  deathSequence(server, 2, 1);
  game.test.clock.advance(10000);
  game.test.send(12, "*DISCON*$");
  game.test.clock.advance(5000);
  game.joinAs(13, "Cid", 1);
  server.journal.noteRoundWon(game.test.clock.elapsedMs(), 1, U"Ann", 1);
  game.test.clock.advance(2000);
  game.read();
  ASSERT_TRUE(game.recorder.changedSinceCheckpoint());
  const std::optional<MatchRecord> taken = checkpoint();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->inProgress);
  EXPECT_EQ(taken->id, matchId);
  EXPECT_EQ(taken->endReason, "lost");
  // Put in play a second into the change-over, which pauses 7 s more.
  EXPECT_EQ(taken->startedAt, isoTime(kWallOffsetMs + start - 7000));
  EXPECT_EQ(taken->endedAt, isoTime(kWallOffsetMs + start + 17000));
  EXPECT_EQ(taken->mode, "team-deathmatch");
  struct Expected {
    std::string name;
    int64_t team, kills, deaths, seconds;
    bool atEnd;
  } expected[] = {{"Bob", 2, 0, 2, 10, false}, {"Ann", 1, 2, 0, 17, true}, {"Cid", 1, 0, 0, 2, true}};
  ASSERT_EQ(taken->players.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const MatchPlayer& p = taken->players[i];
    EXPECT_EQ(std::tie(p.name, p.team, p.kills, p.deaths, p.secondsPlayed, p.atEnd),
              std::tie(e.name, e.team, e.kills, e.deaths, e.seconds, e.atEnd));
  }
  ASSERT_EQ(taken->rounds.size(), 1u);
  EXPECT_EQ(taken->rounds[0].winnerName, "Ann");

  // The match goes on and ends as it would have without the checkpoint.
  deathSequence(server, 2, 1);
  game.test.clock.advance(3000);
  changeMap(server, MatchEndReason::kills);
  game.read();
  plain.read(server.journal, kWallOffsetMs);
  const std::vector<MatchRecord> ended = game.recorder.takeFinished();
  const std::vector<MatchRecord> alone = plain.takeFinished();
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_FALSE(ended[0].inProgress);
  EXPECT_EQ(ended[0].id, matchId);
  EXPECT_EQ(spoolLine(ended[0]), spoolLine(alone[0]));
  EXPECT_FALSE(checkpoint().has_value());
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

// What the referee refused of a player, by check, summed over its visits;
// nothing for a player it refused nothing.
TEST(MatchRecord, KeepsThePlayersRefusedClaimsByCheckOverItsVisits) {
  RecordedGame game;
  changeMap(game.test.server);
  game.test.server.fairPlay.modes.fill(CheckMode::enforce);
  game.test.server.fairPlay.kickAt = 0;
  game.joinAs(11, "Ann", 0);
  game.joinAs(12, "Bob", 0);
  game.test.send(11, "*K*2,1$*K*2,1$*Q*1$");
  game.test.send(11, "*DISCON*$");
  game.joinAs(13, "Ann", 0);
  game.test.send(13, "*K*2,1$");
  changeMap(game.test.server);
  game.read();
  const std::vector<MatchRecord> matches = game.recorder.takeFinished();
  ASSERT_EQ(matches.size(), 1u);
  std::map<std::string, std::map<std::string, int64_t>> refused;
  for (const MatchPlayer& player : matches[0].players) refused[player.name] = player.refused;
  EXPECT_EQ(refused["Ann"], (std::map<std::string, int64_t>{{"kill_reports", 3}, {"health", 1}}));
  EXPECT_TRUE(refused["Bob"].empty());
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

// A match read straight from journal entries, as the game writes them.
struct JournalledMatch {
  JournalledMatch() { journal.noteMatchStart(0, U"field", U"", 4, U"match-1"); }
  void visit(int64_t slot, const std::string& name, int64_t from, int64_t to, int64_t kills, int64_t captures,
             bool stays = false) {
    journal.noteJoin(from, slot, fromUtf8(name));
    if (!stays) journal.notePlayer(to, JournalKind::leave, slot, fromUtf8(name), 1, kills, 0, captures);
  }
  MatchRecord end(int64_t at, const std::vector<std::pair<int64_t, std::string>>& staying) {
    journal.noteMatchEnd(at, MatchEndReason::minutes);
    for (const auto& [slot, name] : staying) {
      journal.notePlayer(at, JournalKind::standing, slot, fromUtf8(name), 2, 3, 1, 1);
    }
    recorder.read(journal, kWallOffsetMs);
    std::vector<MatchRecord> matches = recorder.takeFinished();
    EXPECT_EQ(matches.size(), 1u);
    return matches.empty() ? MatchRecord() : matches[0];
  }
  // Many entries between two reads, as a flood brings them in one pass.
  void read() { recorder.read(journal, kWallOffsetMs); }

  GameJournal journal;
  MatchRecorder recorder{"arena:6789", [] { return std::string("unused"); }};
};

const MatchPlayer* playerNamed(const MatchRecord& m, const std::string& name) {
  for (const MatchPlayer& p : m.players) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(MatchRecord, FreshNamesBeyondTheBoundAreCountedAndNeverPushOutAPlayerWhoPlayed) {
  struct Case {
    const char* name;
    bool honestFirst;  // the players who play come before the flood, or stay to its end
  } cases[] = {{"players who left before the flood", true}, {"players still there at the end", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalledMatch match;
    int64_t time = 1000;
    if (c.honestFirst) {
      for (int64_t slot = 1; slot <= 4; ++slot) match.visit(slot, "Honest" + std::to_string(slot), 0, 60000, slot, 0);
    } else {
      for (int64_t slot = 1; slot <= 4; ++slot) match.visit(slot, "Honest" + std::to_string(slot), 0, 0, 0, 0, true);
    }
    // One address joins, renames to a fresh name and leaves, three thousand
    // times, a few milliseconds each.
    constexpr int64_t kCycles = 3000;
    for (int64_t cycle = 0; cycle < kCycles; ++cycle) {
      match.visit(9, "Fresh" + std::to_string(cycle), time, time + 2, 1, 0);
      time += 3;
      if (cycle % 500 == 0) match.read();
    }
    std::vector<std::pair<int64_t, std::string>> staying;
    if (!c.honestFirst) {
      for (int64_t slot = 1; slot <= 4; ++slot) staying.push_back({slot, "Honest" + std::to_string(slot)});
    }
    const MatchRecord m = match.end(120000, staying);
    EXPECT_EQ(m.players.size(), kMaxMatchPlayers);
    for (int64_t slot = 1; slot <= 4; ++slot) {
      const MatchPlayer* honest = playerNamed(m, "Honest" + std::to_string(slot));
      ASSERT_NE(honest, nullptr) << slot;
      EXPECT_EQ(honest->kills, c.honestFirst ? slot : 3);
      EXPECT_EQ(honest->secondsPlayed, c.honestFirst ? 60 : 120);
      EXPECT_EQ(honest->atEnd, !c.honestFirst);
    }
    // Every visit is either a row or counted, with its kills.
    const int64_t listedFresh = static_cast<int64_t>(m.players.size()) - 4;
    EXPECT_EQ(m.unlisted.players, kCycles - listedFresh);
    EXPECT_EQ(m.unlisted.kills, kCycles - listedFresh);
    EXPECT_EQ(m.unlisted.secondsPlayed, (2 * (kCycles - listedFresh) + 500) / 1000);
    EXPECT_EQ(m.unlisted.rounds, 0);
  }
}

TEST(MatchRecord, AFloodOfCapturesKeepsAThousandRoundsAndEveryOtherWinnersOwn) {
  JournalledMatch match;
  match.visit(1, "Flooder", 0, 0, 0, 0, true);
  match.visit(2, "Ann", 0, 0, 0, 0, true);
  match.visit(3, "Bob", 0, 0, 0, 0, true);
  // Ann wins before the flood, Bob in the middle of it and Ann again after.
  int64_t time = 10;
  match.journal.noteCapture(time++, 2, U"Ann", 1, U"Red");
  for (int i = 0; i < 5000; ++i) {
    match.journal.noteCapture(time++, 1, U"Flooder", 2, U"Blue");
    if (i == 2500) match.journal.noteCapture(time++, 3, U"Bob", 2, U"Blue");
    if (i % 700 == 0) match.read();
  }
  match.journal.noteCapture(time++, 2, U"Ann", 1, U"Red");
  const MatchRecord m = match.end(time, {{1, "Flooder"}, {2, "Ann"}, {3, "Bob"}});
  ASSERT_EQ(m.rounds.size(), kMaxMatchRounds);
  EXPECT_EQ(m.unlisted.rounds, 5003 - static_cast<int64_t>(kMaxMatchRounds));
  std::vector<int64_t> annRounds;
  std::vector<int64_t> bobRounds;
  int64_t previous = 0;
  for (size_t i = 0; i < m.rounds.size(); ++i) {
    const int64_t number = roundNumber(m, i);
    EXPECT_GT(number, previous);
    previous = number;
    if (m.rounds[i].winnerName == "Ann") annRounds.push_back(number);
    if (m.rounds[i].winnerName == "Bob") bobRounds.push_back(number);
  }
  // Each round keeps its own number in the match.
  EXPECT_EQ(annRounds, (std::vector<int64_t>{1, 5003}));
  EXPECT_EQ(bobRounds, (std::vector<int64_t>{2503}));
  EXPECT_EQ(m.rounds.front().winnerName, "Ann");
  EXPECT_EQ(m.rounds[1].winnerName, "Flooder");
  EXPECT_EQ(m.rounds[1].number, 2);
  // And the players' rows are the game's own figures, whatever the rounds.
  EXPECT_EQ(m.players.size(), 3u);
  EXPECT_EQ(m.unlisted.players, 0);
}

// "P" and the number (appended: GCC 12 warns wrongly about "P" + text).
std::string numbered(int i) {
  std::string name = "P";
  name += std::to_string(i);
  return name;
}

TEST(MatchRecord, AnOlderServersRecordBeyondTheBoundsIsBoundAndOneWithinThemLeftAsItIs) {
  MatchRecord old;
  old.id = "old";
  for (int i = 0; i < 1500; ++i) old.players.push_back({numbered(i), 0, 1, 2, 0, i < 4 ? 900 : 0, false});
  for (int i = 0; i < 1200; ++i) old.rounds.push_back({"2027-01-03T12:00:00Z", "P0", 1});
  old.rounds.push_back({"2027-01-03T12:00:01Z", "P1", 2});
  boundRecord(old);
  EXPECT_EQ(old.players.size(), kMaxMatchPlayers);
  for (int i = 0; i < 4; ++i) EXPECT_NE(playerNamed(old, numbered(i)), nullptr);
  EXPECT_EQ(old.unlisted.players, 500);
  EXPECT_EQ(old.unlisted.kills, 500);
  EXPECT_EQ(old.unlisted.deaths, 1000);
  ASSERT_EQ(old.rounds.size(), kMaxMatchRounds);
  EXPECT_EQ(old.rounds.back().winnerName, "P1");
  EXPECT_EQ(old.rounds.back().number, 1201);
  EXPECT_EQ(old.unlisted.rounds, 201);

  // Within the bounds nothing moves, not even two rows of one name (which
  // the database will refuse, and the history then puts aside).
  MatchRecord twice;
  twice.id = "twice";
  twice.players = {{"Ann", 0, 1, 0, 0, 5, true}, {"Ann", 0, 2, 0, 0, 5, true}};
  twice.rounds = {{"2027-01-03T12:00:00Z", "Ann", 0}};
  const MatchRecord before = twice;
  boundRecord(twice);
  ASSERT_EQ(twice.players.size(), 2u);
  EXPECT_EQ(twice.players[1].kills, 2);
  EXPECT_EQ(twice.rounds[0].number, before.rounds[0].number);
  EXPECT_FALSE(twice.unlisted.any());
}

// Whether a checkpoint would hold anything new: a match nobody is in holds
// still (its checkpoint need not go to disk again), one with a player in
// the game does not (the seconds go on), nor one the journal told of.
TEST(MatchRecord, AMatchNobodyIsInChangesOnlyByWhatTheJournalTells) {
  JournalledMatch match;
  match.visit(1, "Ann", 0, 5000, 2, 0);
  match.read();
  const auto nobody = [](int64_t, MatchPlayer&) { return false; };
  ASSERT_TRUE(match.recorder.changedSinceCheckpoint());
  const std::optional<MatchRecord> first = match.recorder.checkpoint(nobody, 9000, kWallOffsetMs);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "match-1");
  ASSERT_EQ(first->players.size(), 1u);
  EXPECT_EQ(first->players[0].kills, 2);
  EXPECT_FALSE(first->players[0].atEnd);
  match.journal.noteKill(9500, 2, U"x", 3, U"y", U"");
  match.read();
  EXPECT_FALSE(match.recorder.changedSinceCheckpoint());
  match.journal.noteTeamKill(10000, 3, U"Bob");
  match.read();
  EXPECT_TRUE(match.recorder.changedSinceCheckpoint());
  EXPECT_EQ(match.recorder.checkpoint(nobody, 11000, kWallOffsetMs)->teamKills, 1);
  match.journal.noteJoin(12000, 2, U"Bob");
  match.read();
  ASSERT_TRUE(match.recorder.checkpoint(nobody, 13000, kWallOffsetMs).has_value());
  EXPECT_TRUE(match.recorder.changedSinceCheckpoint());
}

}  // namespace
}  // namespace zindle::testing
