// The players' chat commands and votes on the fake transport and the manual
// clock: what a "/" line does with the setting on and off, how a vote counts
// and ends, what may not be called, and what a passed vote does.
#include <gtest/gtest.h>

#include <algorithm>

#include "admin/admin_commands.h"
#include "chatcommands/votes.h"
#include "storage/ban_list.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// Players in slots 1.. on connections 11.., each from its own address
// 10.0.0.N; chat commands on; maps "a" (in play) and "b" in the directory.
struct Room {
  explicit Room(const InTemporaryDirectory& directory) {
    playFirstOfTwoMaps(directory, test);
    test.server.chatCommands.enabled = true;
  }
  void join(int players) {
    for (int i = 1; i <= players; ++i) test.join(10 + i, "10.0.0." + std::to_string(i));
    test.transport.clearSent();
    test.console.lines.clear();
  }
  void say(int slot, const std::string& text) { test.send(10 + slot, "*C*" + text + "$"); }
  Texts to(int slot) const { return utf8(test.messagesTo(10 + slot)); }
  std::string last(int slot) const {
    const Texts sent = to(slot);
    return sent.empty() ? std::string() : sent.back();
  }

  TestServer test;
};

class Votes : public ::testing::Test, public InTemporaryDirectory {
 protected:
  void join(int players) { room.join(players); }
  void say(int slot, const std::string& text) { room.say(slot, text); }
  Texts to(int slot) const { return room.to(slot); }
  std::string last(int slot) const { return room.last(slot); }
  bool logged(const std::string& text) const { return room.test.consoleHas(text); }

  Room room{*this};
  TestServer& test = room.test;
};

TEST_F(Votes, ASlashLineIsAnsweredToItsSenderAloneAndLoggedNeverRelayed) {
  join(2);
  say(2, "/nonsense");
  EXPECT_EQ(to(2), Texts{"*smsg*Commands: /rank [NAME], /top [N], /last, /vote map NAME, /vote next, "
                         "/vote kick SLOT [REASON], /yes, /no, /help"});
  EXPECT_EQ(to(1), Texts{});
  EXPECT_EQ(test.consoleTexts(), Texts{"Chat command by Player 2: /nonsense"});
  // Without the history a question about ranks says so.
  test.transport.clearSent();
  say(2, "/rank");
  EXPECT_EQ(to(2), Texts{"*smsg*The match history is off on this server"});
}

TEST_F(Votes, WithTheSettingOffASlashLineIsChatAsItAlwaysWas) {
  join(2);
  test.server.chatCommands.enabled = false;
  say(2, "/rank");
  EXPECT_EQ(to(1), Texts{"*CM*2,Player 2 - /rank"});
  EXPECT_EQ(test.consoleTexts(), Texts{"Player 2 said /rank"});
}

TEST_F(Votes, CommandsDrawOnTheChatAllowance) {
  join(1);
  for (int i = 0; i < 30; ++i) say(1, "/help");
  // The burst of lines, then nothing until the allowance refills.
  EXPECT_EQ(to(1).size(), static_cast<size_t>(kPlayerLineBurst));
}

// How the ballots of 4 players decide, by when the vote is looked at.
TEST_F(Votes, AMajorityOfVotersWithHalfOfAllPlayersPasses) {
  const struct Case {
    std::vector<std::string> ballots;  // of slots 2, 3, 4 after the caller's yes
    bool waitForTheEnd;
    std::string outcome;  // the broadcast's start; empty: still running
  } cases[] = {
      {{"/yes", "/yes"}, false, "*smsg*Vote passed: change the map to b (3 yes, 0 no)"},
      {{"/no", "/no", "/no"}, false, "*smsg*Vote failed: change the map to b (1 yes, 3 no)"},
      {{"/yes"}, false, ""},  // 2 yes of the 2 needed, but 2 more could still say no
      {{"/yes"}, true, "*smsg*Vote passed: change the map to b (2 yes, 0 no)"},
      {{"/yes", "/no", "/no"}, false, "*smsg*Vote failed: change the map to b (2 yes, 2 no)"},
      {{}, false, ""},
      {{}, true, "*smsg*Vote failed: change the map to b (1 yes, 0 no)"},
      {{"/no", "/yes"}, true, "*smsg*Vote passed: change the map to b (2 yes, 1 no)"},
  };
  for (const Case& c : cases) {
    Room fresh(*this);
    fresh.join(4);
    fresh.say(1, "/vote map b");
    ASSERT_EQ(fresh.last(2), "*smsg*Player 1 called a vote: change the map to b. Say /yes or /no within 30 s");
    for (size_t i = 0; i < c.ballots.size(); ++i) fresh.say(static_cast<int>(i + 2), c.ballots[i]);
    fresh.test.transport.clearSent();
    fresh.test.clock.advance(c.waitForTheEnd ? 30000 : 29999);
    voteTick(fresh.test.server);
    const std::string said = fresh.to(4).empty() ? std::string() : fresh.to(4).front();
    EXPECT_EQ(said, c.outcome) << c.ballots.size() << " ballots, end " << c.waitForTheEnd;
    EXPECT_EQ(fresh.test.server.vote.active, c.outcome.empty());
    EXPECT_EQ(toUtf8(fresh.test.server.state.currentMap), c.outcome.find("passed") != std::string::npos ? "b" : "a");
  }
}

TEST_F(Votes, APassedMapVoteChangesTheMapAsTheOperatorsMapDoes) {
  join(2);
  say(1, "/vote map b");
  say(2, "/yes");
  voteTick(test.server);
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "b");
  EXPECT_EQ(test.server.state.mapListPosition, 1);  // as "map" leaves it
  const Texts sent = to(2);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3], "*smsg*Vote passed: change the map to b (2 yes, 0 no)");
  // The match it ends is told its result, as at any map change.
  EXPECT_EQ(sent[sent.size() - 2], "*smsg*Match over with no winner: nobody scored");
  EXPECT_EQ(sent.back(), "*RECONNECT*");
  EXPECT_TRUE(logged("Vote passed: change the map to b (2 yes, 0 no, 1 yes needed of 2 players)"));
  EXPECT_EQ(test.server.slot(1).joined, 0);
}

TEST_F(Votes, ANextVoteRotatesToTheListsNextMap) {
  join(1);
  say(1, "/vote next");
  EXPECT_EQ(last(1), "*smsg*Player 1 called a vote: change to the next map, b. Say /yes or /no within 30 s");
  voteTick(test.server);
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "b");
  EXPECT_EQ(test.server.state.mapListPosition, 2);
}

TEST_F(Votes, ThereIsNoNextMapInAListOfOne) {
  join(1);
  test.server.state.mapCount = 1;
  say(1, "/vote next");
  EXPECT_EQ(to(1), Texts{"*smsg*There is no next map: the list has one map"});
  EXPECT_FALSE(test.server.vote.active);
}

TEST_F(Votes, WhatCannotBeCalledIsAnsweredToTheCallerAlone) {
  const struct Case {
    int players;
    std::string line;
    std::string answer;
  } cases[] = {
      {4, "/vote map nowhere", "*smsg*nowhere is not a map of the list: a, b"},
      {4, "/vote map", "*smsg*Usage: /vote map NAME"},
      {4, "/vote kick 1", "*smsg*You cannot call a vote to kick yourself"},
      {4, "/vote kick 7", "*smsg*No player in slot 7"},
      {4, "/vote kick x", "*smsg*No player in slot x"},
      {4, "/vote kick", "*smsg*Usage: /vote kick SLOT [REASON]"},
      {2, "/vote kick 2", "*smsg*A kick vote needs at least 3 players"},
      {4, "/vote ban 2", "*smsg*Usage: /vote map NAME, /vote next, /vote kick SLOT [REASON]"},
      {4, "/yes", "*smsg*No vote is in progress"},
  };
  for (const Case& c : cases) {
    Room fresh(*this);
    fresh.join(c.players);
    fresh.say(1, c.line);
    EXPECT_EQ(fresh.to(1), Texts{c.answer}) << c.line;
    EXPECT_EQ(fresh.to(2), Texts{}) << c.line;
    EXPECT_FALSE(fresh.test.server.vote.active) << c.line;
  }
}

TEST_F(Votes, OneVoteAtATimeAndEachCallerWaitsTwoMinutes) {
  join(3);
  say(1, "/vote map b");
  say(2, "/vote next");
  EXPECT_EQ(last(2), "*smsg*A vote is in progress already: change the map to b");
  say(2, "/no");
  say(3, "/no");
  voteTick(test.server);
  EXPECT_FALSE(test.server.vote.active);
  test.clock.advance(119000);
  say(1, "/vote next");
  EXPECT_EQ(last(1), "*smsg*You can call another vote in 1 s");
  // Another player may call one at once.
  say(2, "/vote next");
  EXPECT_TRUE(test.server.vote.active);
  cancelVote(test.server);
  test.clock.advance(1000);
  say(1, "/vote next");
  EXPECT_TRUE(test.server.vote.active);
}

TEST_F(Votes, ABallotCountsOnlyWhileItsPlayerHoldsTheSlot) {
  join(3);
  say(1, "/vote map b");
  say(2, "/yes");
  // Slot 2 leaves and another player takes it before the vote ends.
  test.send(12, "*DISCON*$");
  test.join(22, "10.0.0.9");
  EXPECT_EQ(test.server.slot(2).tcpConnection, 22);
  const VoteCount count = countVote(test.server);
  EXPECT_EQ(count.yes, 1);
  EXPECT_EQ(count.joined, 3);
}

TEST_F(Votes, APassedKickKicksAndBansTheAddressForTenMinutes) {
  join(4);
  say(1, "/vote kick 3 griefing");
  EXPECT_EQ(last(4), "*smsg*Player 1 called a vote: kick Player 3 (slot 3): griefing. Say /yes or /no within 30 s");
  say(2, "/yes");
  say(4, "/yes");
  voteTick(test.server);
  EXPECT_EQ(test.server.slot(3).joined, 0);
  const Texts sent = to(4);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "Player 3 has been kicked."), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "*discon*3"), sent.end());
  EXPECT_TRUE(isBanned(test.server, std::string_view("10.0.0.3")));
  const auto ban = test.server.state.bans.timed.find("10.0.0.3");
  ASSERT_NE(ban, test.server.state.bans.timed.end());
  EXPECT_EQ(ban->second.untilMs, test.server.elapsedMs() + 600000);
  EXPECT_NE(read("bans.dat").find("10.0.0.3 until "), std::string::npos);
  EXPECT_FALSE(isBanned(test.server, std::string_view("10.0.0.2")));
}

TEST_F(Votes, AnOperatorsAddressCannotBeVoteKicked) {
  join(4);
  test.server.defences.operatorAddresses.insert("10.0.0.3");
  say(1, "/vote kick 3");
  EXPECT_EQ(last(1), "*smsg*That player cannot be vote-kicked");
  // One who becomes an operator while the vote runs is not kicked either.
  say(1, "/vote kick 2");
  test.server.defences.operatorAddresses.insert("10.0.0.2");
  say(3, "/yes");
  say(4, "/yes");
  voteTick(test.server);
  EXPECT_EQ(test.server.slot(2).joined, 1);
  EXPECT_FALSE(isBanned(test.server, std::string_view("10.0.0.2")));
}

TEST_F(Votes, TheRemoteConsoleMarksTheOperatorsAddress) {
  join(2);
  test.server.settings.password = U"secret";
  say(2, "scon wrong who");
  EXPECT_EQ(test.server.defences.operatorAddresses.count("10.0.0.2"), 0u);
  say(2, "scon secret who");
  EXPECT_EQ(test.server.defences.operatorAddresses.count("10.0.0.2"), 1u);
  // The remote console ends a vote as the console does.
  say(1, "/vote next");
  say(2, "scon secret vote cancel");
  EXPECT_FALSE(test.server.vote.active);
  EXPECT_EQ(last(2), "*smsg*Vote cancelled: change to the next map, b");
}

TEST_F(Votes, TheOperatorCancelsAVoteAndChoosesTheKinds) {
  join(3);
  EXPECT_EQ(utf8(runControlCommand(test.server, U"vote cancel").answers), Texts{"No vote is in progress"});
  say(1, "/vote map b");
  const CommandResult cancelled = runControlCommand(test.server, U"vote cancel");
  EXPECT_FALSE(cancelled.failed);
  EXPECT_EQ(utf8(cancelled.answers), Texts{"Vote cancelled: change the map to b"});
  EXPECT_EQ(last(3), "*smsg*Vote cancelled by the server owner: change the map to b");
  EXPECT_FALSE(test.server.vote.active);
  // The settings read again without a kind end its vote in progress.
  say(2, "/vote kick 3");
  test.server.chatCommands.kinds[static_cast<size_t>(VoteKind::kick)] = false;
  voteTick(test.server);
  EXPECT_FALSE(test.server.vote.active);
  EXPECT_EQ(last(3), "*smsg*Vote cancelled by the server owner: kick Player 3 (slot 3)");
  test.clock.advance(120000);
  say(2, "/vote kick 3");
  EXPECT_EQ(last(2), "*smsg*Kick votes are off on this server");
  say(2, "/help");
  EXPECT_EQ(last(2), "*smsg*Commands: /rank [NAME], /top [N], /last, /vote map NAME, /vote next, /yes, /no, /help");
}

}  // namespace
}  // namespace zindle::testing
