#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// Starts with a space because the tests put the player's name straight in front of it.
const std::string kCheater = " Tried To use brisk lamp ... But got kicked For it. No cheats on this server!";

// Slots 1 and 2 joined on connections 11 and 12; the password is "secret".
struct Players {
  Players() {
    test.useOpenMap(20, 20);
    test.server.settings.password = U"secret";
    test.join(11, "10.0.0.1");
    // Both records are cleared after this second join, so nothing from the joins can turn up in a
    // test's expected lists.
    test.join(12, "10.0.0.2");
    test.transport.clearSent();
    test.console.lines.clear();
  }

  // Gives everything sent to the connection since the last clearSent, so a test can compare the
  // whole list or look only at its last entry.
  Texts to(ConnectionId connection) const { return utf8(test.messagesTo(connection)); }
  PlayerSlot& slot(int64_t number) { return test.server.slot(number); }

  TestServer test;
};

class Chat : public ::testing::Test, public InTemporaryDirectory, public Players {};

// The text is not split at commas, and the sender gets its own line back like the other player. An
// empty text is relayed too, with nothing after the dash.
TEST_F(Chat, ALineGoesToEveryJoinedPlayerAndTheLog) {
  test.send(12, "*C*hello, all$");
  EXPECT_EQ(to(11), (Texts{"*CM*2,Player 2 - hello, all"}));
  EXPECT_EQ(to(12), (Texts{"*CM*2,Player 2 - hello, all"}));
  EXPECT_EQ(test.consoleTexts(), (Texts{"Player 2 said hello, all"}));
  test.send(11, "*C*$");
  EXPECT_EQ(to(12).back(), "*CM*1,Player 1 - ");
}

// The phrase may stand anywhere in the line but must match in case and spacing, and it kicks only
// while cheats is 0. The console still shows the line, while the players get the kick notice in
// its place.
TEST_F(Chat, TheCheatPhraseKicksWhenCheatsAreOff) {
  struct Case {
    std::string text;
    int64_t cheats;
    bool kicked;
  } cases[] = {
      {"try brisk lamp now", 0, true},
      {"brisk lamp", 0, true},
      {"Brisk lamp", 0, false},
      {"brisk Lamp", 0, false},
      {"brisklamp", 0, false},
      {"try brisk lamp now", 1, false},
      {"try brisk lamp now", 2, false},
  };
  for (const Case& c : cases) {
    Players fresh;
    fresh.test.server.settings.cheats = c.cheats;
    fresh.test.send(12, "*C*" + c.text + "$");
    EXPECT_EQ(fresh.test.consoleTexts(), (Texts{"Player 2 said " + c.text})) << c.text;
    const Texts expected{c.kicked ? "*smsg*Player 2" + kCheater : "*CM*2,Player 2 - " + c.text};
    EXPECT_EQ(fresh.to(11), expected) << c.text;
    EXPECT_EQ(fresh.to(12), expected) << c.text;
    EXPECT_EQ(fresh.slot(2).connection == kNoConnection, c.kicked) << c.text;
    // The kick takes the connection out of the slot, but the transport records no close.
    EXPECT_TRUE(fresh.test.transport.closed.empty()) << c.text;
  }
}

// The announcement pairs the old name with the new one as cut: of the letters A to Y only A to T
// remain. An empty name is accepted and leaves the player joined.
TEST_F(Chat, RenameCutsTheNameToTwentyCharactersAndAnnouncesIt) {
  test.send(11, "*me*Ann, the 1st$");
  EXPECT_EQ(to(12), (Texts{"*smsg*Player 1 is now known as Ann, the 1st"}));
  EXPECT_EQ(test.consoleTexts(), (Texts{"Server: Player 1 is now known As Ann, the 1st"}));
  test.send(11, "*me*ABCDEFGHIJKLMNOPQRSTUVWXY$");
  EXPECT_EQ(toUtf8(slot(1).name), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(to(11).back(), "*smsg*Ann, the 1st is now known as ABCDEFGHIJKLMNOPQRST");
  test.send(11, "*me*$");
  EXPECT_EQ(to(12).back(), "*smsg*ABCDEFGHIJKLMNOPQRST is now known as ");
  EXPECT_TRUE(slot(1).name.empty());
  EXPECT_EQ(slot(1).joined, 1);
}

// Each of these letters takes two bytes in UTF-8, so a cut at twenty bytes would leave ten letters
// instead of twenty.
TEST_F(Chat, RenameCountsCharactersNotBytes) {
  test.send(11, "*me*ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ$");
  EXPECT_EQ(toUtf8(slot(1).name), "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ");
}

// The phrase is looked for before the cut, and the notice carries the uncut name. With cheats on,
// the same name is merely cut, to fifteen letters and "brisk".
TEST_F(Chat, TheCheatPhraseInTheWholeNewNameKicks) {
  // Twenty-five characters: the first twenty hold only part of the phrase.
  test.send(12, "*me*ABCDEFGHIJKLMNObrisk lamp$");
  const Texts expected{"*smsg*ABCDEFGHIJKLMNObrisk lamp" + kCheater};
  EXPECT_EQ(to(11), expected);
  EXPECT_EQ(to(12), expected);
  EXPECT_EQ(slot(2).connection, kNoConnection);
  EXPECT_TRUE(test.consoleTexts().empty());

  test.server.settings.cheats = 1;
  test.send(11, "*me*ABCDEFGHIJKLMNObrisk lamp$");
  EXPECT_EQ(toUtf8(slot(1).name), "ABCDEFGHIJKLMNObrisk");
  EXPECT_EQ(to(11).back(), "*smsg*Player 1 is now known as ABCDEFGHIJKLMNObrisk");
}

TEST_F(Chat, WhoisAnswersTheNameOfASlot) {
  slot(0).name = U"Zero";
  struct Case {
    std::string number;
    std::string answer;
  } cases[] = {
      {"2", "*say*Player 2"}, {"5", "*say*"},  {"x", "*say*Zero"},   {"0", "*say*Zero"},
      {"100", "*say*"},       {"101", "*say*"}, {"-1", "*say*"}, {"99999999999999999999", "*say*"},
  };
  for (const Case& c : cases) {
    test.transport.clearSent();
    // A pass apart: within one, a slot asked about again is not answered.
    ++test.server.state.passNumber;
    test.send(11, "*whois*" + c.number + "$");
    EXPECT_EQ(to(11), (Texts{c.answer})) << c.number;
    EXPECT_TRUE(to(12).empty()) << c.number;
  }
}

// The remote console: the answers go to the sender and the log file, never
// to the console, and the password never reaches the log.
struct RemotePlayers : Players {
  explicit RemotePlayers(std::string path = "server.log") : logPath(std::move(path)) { test.server.log.open(logPath); }

  // The texts of the log file's dated lines so far.
  Texts logFile() {
    // Closing the log first puts its lines on disk before they are read; opening it again lets the
    // server go on logging.
    test.server.log.close();
    std::ifstream in(logPath, std::ios::binary);
    Texts texts = logTexts(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    test.server.log.open(logPath);
    return texts;
  }

  std::string logPath;
};

// Bases are built in this order, so the temporary directory part exists before RemotePlayers opens
// its log by a relative path.
class RemoteConsole : public ::testing::Test, public InTemporaryDirectory, public RemotePlayers {};

// The command runs before the chat line is logged, and that line is cut down to "scon", which
// keeps the password out. The command's answer is in the log file but not on the console.
TEST_F(RemoteConsole, ARightPasswordRunsTheCommandForTheSender) {
  test.send(12, "*C*scon secret who$");
  EXPECT_EQ(to(12), (Texts{"*smsg*Currently online:  | ID 1 Player 1  | ID 2 Player 2 "}));
  EXPECT_TRUE(to(11).empty());
  EXPECT_EQ(test.consoleTexts(), (Texts{"Remote command by Player 2 (10.0.0.2): who", "Player 2 said scon"}));
  EXPECT_EQ(logFile(), (Texts{"Remote command by Player 2 (10.0.0.2): who",
                              "Currently online:  | ID 1 Player 1  | ID 2 Player 2 ", "Player 2 said scon"}));
  EXPECT_EQ(read("server.log").find("secret"), std::string::npos);
}

// The password is compared in full and with case: neither "Secret" nor the shorter "secre" opens
// the console. An unchanged motd shows that the command was not run.
TEST_F(RemoteConsole, AWrongOrMissingPasswordRunsNothingAndLogsNoPassword) {
  struct Case {
    std::string password;
    std::string line;
  } cases[] = {
      {"secret", "scon wrong motd x"},
      {"secret", "scon Secret motd x"},
      {"secret", "scon secre"},
      {"secret", "scon"},
      {"", "scon  motd x"},
      {"", "scon"},
  };
  for (const Case& c : cases) {
    // Each case gets a log file of its own name, so the lines of one case never mix with those of
    // another.
    RemotePlayers fresh(c.password + c.line + ".log");
    fresh.test.server.settings.password = fromUtf8(c.password);
    fresh.test.send(12, "*C*" + c.line + "$");
    EXPECT_EQ(fresh.to(12), (Texts{"*smsg*Bad password!"})) << c.line;
    EXPECT_TRUE(fresh.to(11).empty()) << c.line;
    EXPECT_TRUE(fresh.test.server.settings.motd.empty()) << c.line;
    const Texts lines{"Bad remote password from Player 2 (10.0.0.2)", "Player 2 said scon"};
    EXPECT_EQ(fresh.logFile(), lines) << c.line;
    EXPECT_EQ(fresh.test.consoleTexts(), lines) << c.line;
  }
}

// The fifth bad password within ten minutes sets the lock, yet is itself still answered with "Bad
// password!". The lock goes by address, so player 2's does not stop player 1.
TEST_F(RemoteConsole, FiveBadPasswordsLockTheAddressOutForTenMinutes) {
  for (int i = 0; i < 4; ++i) test.send(12, "*C*scon guess" + std::to_string(i) + " who$");
  test.clock.advance(10 * 60000);  // the first four are forgotten
  for (int i = 0; i < 4; ++i) test.send(12, "*C*scon guess who$");
  EXPECT_EQ(to(12).back(), "*smsg*Bad password!");
  test.send(12, "*C*scon guess who$");
  EXPECT_EQ(to(12).back(), "*smsg*Bad password!");
  // The lock is reported just before the closing "Player 2 said scon", hence the last line but
  // one.
  EXPECT_EQ(test.consoleTexts().end()[-2], "Remote console locked for 10.0.0.2");

  test.transport.clearSent();
  test.console.lines.clear();
  test.send(12, "*C*scon secret motd x$");  // the right password is not even looked at
  EXPECT_EQ(to(12), (Texts{"*smsg*Too many bad passwords, try later"}));
  EXPECT_TRUE(test.server.settings.motd.empty());
  EXPECT_EQ(test.consoleTexts(), (Texts{"Player 2 said scon"}));
  EXPECT_EQ(to(11), Texts{});  // another address is not locked
  test.send(11, "*C*scon secret motd y$");
  EXPECT_EQ(toUtf8(test.server.settings.motd), "y");

  test.clock.advance(10 * 60000);
  test.send(12, "*C*scon secret motd x$");
  EXPECT_EQ(toUtf8(test.server.settings.motd), "x");
  // A right password clears the count: four more bad ones do not lock.
  for (int i = 0; i < 4; ++i) test.send(12, "*C*scon guess who$");
  test.send(12, "*C*scon secret motd z$");
  EXPECT_EQ(toUtf8(test.server.settings.motd), "z");
  EXPECT_EQ(read("server.log").find("guess"), std::string::npos);
}

// The separators can be any character, as they are skipped by position: "scon:" goes, "secret" is
// compared, ":" goes, and "motd Hi" is run.
TEST_F(RemoteConsole, FiveCharactersAndThePasswordWithOneMoreAreDropped) {
  test.send(12, "*C*scon:secret:motd Hi$");
  EXPECT_EQ(toUtf8(test.server.settings.motd), "Hi");
  EXPECT_EQ(to(12), (Texts{"*smsg*MOTD changed to Hi"}));
  test.send(12, "*C*scon secretmotd Ho$");  // the "m" is dropped: "otd Ho" is no command
  EXPECT_EQ(toUtf8(test.server.settings.motd), "Hi");
}

// The kicked player still gets both broadcasts although its slot ends without a connection. Only
// the sender gets the extra "*smsg*" answer.
TEST_F(RemoteConsole, ACommandThatKicksSomeoneAnswersTheSender) {
  test.send(12, "*C*scon secret kick 1$");
  EXPECT_EQ(to(12), (Texts{"Player 1 has been kicked.", "*discon*1", "*smsg*Player 1 has been kicked."}));
  EXPECT_EQ(to(11), (Texts{"Player 1 has been kicked.", "*discon*1"}));
  EXPECT_EQ(slot(1).connection, kNoConnection);
}

// The command runs first and the phrase is looked for afterwards, so the others see the owner's
// text and then the kick. Knowing the password does not spare the sender.
TEST_F(RemoteConsole, TheCheatPhraseIsLookedForInTheCommandLine) {
  test.send(12, "*C*scon secret say brisk lamp$");
  EXPECT_EQ(to(11), (Texts{"*smsg* Server owner brisk lamp", "*smsg*Player 2" + kCheater}));
  EXPECT_EQ(slot(2).connection, kNoConnection);
  // "sconb" leaves "risk lamp": no phrase in the command line.
  test.send(11, "*C*sconbrisk lamp$");
  EXPECT_EQ(to(11).back(), "*smsg*Bad password!");
  EXPECT_EQ(slot(1).joined, 1);
}

TEST_F(RemoteConsole, ExitEndsTheDispatchOfTheRead) {
  // Both messages arrive in one read; the chat after the exit must not be dispatched, so player 1
  // gets nothing.
  test.send(12, "*C*scon secret exit$*C*after$");
  EXPECT_TRUE(test.server.exitRequested);
  EXPECT_TRUE(to(11).empty());
  EXPECT_FALSE(test.server.log.isOpen());
}

}  // namespace
}  // namespace zindle::testing
