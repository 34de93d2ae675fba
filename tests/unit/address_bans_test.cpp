// Bans by address, with an end or without, as the operator types them and as
// the ban file keeps them; and the remote console that refuses every line
// while its password is one anyone knows.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_commands.h"
#include "admin/kick_and_ban.h"
#include "admin/remote_console.h"
#include "storage/ban_list.h"
#include "storage/text_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;
constexpr int64_t kHourMs = 3600 * 1000;

// The parts add up: "1h30m" is 3600000 + 1800000 = 5400000 ms. A part may be zero, as in "0h5m",
// but the total may not, and 3650d is the last value accepted: one second more is refused. Each
// number needs its own lower-case unit, with no sign, space or fraction.
TEST(BanDuration, IsANumberAndAUnitOrSeveral) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"30s", 30000},
      {"10m", 600000},
      {"2h", 2 * kHourMs},
      {"7d", 7 * 24 * kHourMs},
      {"1h30m", 90 * 60000},
      {"0h5m", 300000},
      {"3650d", kLongestBanMs},
      {"0000000001s", std::nullopt},  // ten digits: no number is that long
      {"3650d1s", std::nullopt},
      {"999999999d", std::nullopt},
      {"0s", std::nullopt},
      {"0d0h", std::nullopt},
      {"", std::nullopt},
      {"90", std::nullopt},
      {"h", std::nullopt},
      {"1H", std::nullopt},
      {"1w", std::nullopt},
      {"-1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1.5h", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBanDuration(c.text), c.ms) << c.text;
}

// The dot alone decides, so "3.5" is a mistyped address and not slot 3. After an address, a word
// that starts with a digit has to be a duration: "90" is a problem, while "spamming" starts the
// reason. Spaces around the parts are dropped, those inside the reason kept.
TEST(BanArguments, AnAddressIsAFirstWordWithADotAndASlotIsAnythingElse) {
  struct Case {
    std::string argument;
    bool byAddress;
    std::string address;
    int64_t durationMs;
    std::string reason;
    std::string problem;
  } cases[] = {
      {"3", false, "", 0, "", ""},
      {" 3", false, "", 0, "", ""},  // "bank 3"
      {"3 1h", false, "", 0, "", ""},
      {"", false, "", 0, "", ""},
      {"x", false, "", 0, "", ""},
      {"10.1.2.3", true, "10.1.2.3", 0, "", ""},
      {"10.1.2.3 1h", true, "10.1.2.3", kHourMs, "", ""},
      {"  10.1.2.3   1h30m   cheating,  again  ", true, "10.1.2.3", 90 * 60000, "cheating,  again", ""},
      {"10.1.2.3 spamming the chat", true, "10.1.2.3", 0, "spamming the chat", ""},
      {"10.1.2.3 90", true, "10.1.2.3", 0, "", "Not a duration: 90"},
      {"10.1.2.3 1x", true, "10.1.2.3", 0, "", "Not a duration: 1x"},
      {"10.1.2.3 0s", true, "10.1.2.3", 0, "", "Not a duration: 0s"},
      {"10.1.2.3 3651d", true, "10.1.2.3", 0, "", "Not a duration: 3651d"},
      {"10.01.2.3", true, "", 0, "", "Not an IPv4 address: 10.01.2.3"},
      {"10.1.2.300 1h", true, "", 0, "", "Not an IPv4 address: 10.1.2.300"},
      {"10.1.2", true, "", 0, "", "Not an IPv4 address: 10.1.2"},
      {"3.5", true, "", 0, "", "Not an IPv4 address: 3.5"},
  };
  for (const Case& c : cases) {
    const BanArguments ban = parseBanArguments(fromUtf8(c.argument));
    EXPECT_EQ(ban.byAddress, c.byAddress) << c.argument;
    EXPECT_EQ(ban.address, c.address) << c.argument;
    EXPECT_EQ(ban.durationMs, c.durationMs) << c.argument;
    EXPECT_EQ(ban.reason, c.reason) << c.argument;
    // Just the start is compared, because the full message goes on with a hint about the right
    // form.
    EXPECT_EQ(toUtf8(ban.problem).substr(0, c.problem.size()), c.problem) << c.argument;
    // An empty expected text would match the start of any message, so a row without a problem
    // needs this check of its own.
    EXPECT_EQ(ban.problem.empty(), c.problem.empty()) << c.argument;
  }
}

TEST(BanFileLines, ABanWithAnEndIsTheAddressUntilAnIsoTime) {
  EXPECT_EQ(parseIsoTime("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(parseIsoTime("2000-03-01T00:00:00Z").value() - parseIsoTime("2000-02-28T00:00:00Z").value(),
            2 * 24 * kHourMs);  // a leap year
  // Each text breaks one rule: a day 2001 does not have, a small z, a month of one digit, a space
  // for the T, hour 25, no Z, and nothing at all.
  for (const char* bad : {"2001-02-29T00:00:00Z", "2027-01-04T05:00:00z", "2027-1-04T05:00:00Z",
                          "2027-01-04 05:00:00Z", "2027-01-04T25:00:00Z", "2027-01-04T05:00:00", ""}) {
    EXPECT_EQ(parseIsoTime(bad), std::nullopt) << bad;
  }
  const int64_t until = parseIsoTime("2027-01-04T05:00:00Z").value();
  // Writing and parsing have to agree on the same instant, or a ban would change its end when the
  // file is read back.
  EXPECT_EQ(timedBanLine("10.1.2.3", until), "10.1.2.3 until 2027-01-04T05:00:00Z");
  const std::optional<TimedBanLine> line = parseTimedBanLine("10.1.2.3 until 2027-01-04T05:00:00Z");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->address, "10.1.2.3");
  EXPECT_EQ(line->untilUnixMs, until);
  // The form is exact: one space on each side of a lower-case "until", nothing before or after,
  // and an address without leading zeros. A plain address is no timed line either.
  for (const char* other : {"10.1.2.3", "10.1.2.3  until 2027-01-04T05:00:00Z", "10.1.2.3 until 2027-01-04T05:00:00Z ",
                            " 10.1.2.3 until 2027-01-04T05:00:00Z", "010.1.2.3 until 2027-01-04T05:00:00Z",
                            "10.1.2.3 Until 2027-01-04T05:00:00Z", "10.1.2.3 until", "host until 2027-01-04T05:00:00Z"}) {
    EXPECT_FALSE(parseTimedBanLine(other)) << other;
  }
}

// A server that knows nothing of ends reads each line whole as an address:
// the timed line bans nothing there, and every plain line still bans.
TEST(BanFileLines, ReadsPlainAndTimedLinesAndEndsTimedBansByTheGameClock) {
  // Made before the ban list is read, since "bans.dat" is opened relative to the working
  // directory.
  InTemporaryDirectory dir;
  dir.write("bans.dat",
            "10.0.0.5\r\n10.0.0.6 until 2999-01-01T00:00:00Z\r\n10.0.0.7 until 2001-01-01T00:00:00Z\r\n"
            " 10.0.0.8\r\n");
  TestServer t;
  t.clock.set(5000);
  readBanList(t.server);
  EXPECT_EQ(t.server.state.banCount, 2);  // 10.0.0.5 and " 10.0.0.8", as they always were
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.5"));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.6"));
  EXPECT_TRUE(isBanned(t.server, std::string_view("10.0.0.6")));
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.7"));  // its end has come
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.6 until 2999-01-01T00:00:00Z"));

  // A ban of an hour, on the manual clock: over when the hour is.
  EXPECT_EQ(banAddress(t.server, "10.0.0.9", kHourMs, {}), "");
  // The new ban is the last line, hence the search from the end. Its time follows the system's
  // clock, so just the 15 characters before it are compared.
  const std::string line = dir.read("bans.dat").substr(dir.read("bans.dat").rfind("10.0.0.9"));
  EXPECT_EQ(line.substr(0, 15), "10.0.0.9 until ");
  // The end itself is outside the ban: one millisecond before it the address is still banned, at
  // it no longer. The check turns false even before endDueBans has run.
  t.clock.advance(kHourMs - 1);
  endDueBans(t.server);
  EXPECT_TRUE(isBanned(t.server, std::string_view("10.0.0.9")));
  t.clock.advance(1);
  EXPECT_FALSE(isBanned(t.server, std::string_view("10.0.0.9")));
  t.console.lines.clear();
  endDueBans(t.server);
  EXPECT_EQ(t.consoleTexts(), Texts{"Ban of 10.0.0.9 ended"});
  // Out of the file too, with the line whose end had come before; every
  // other line kept.
  EXPECT_EQ(dir.read("bans.dat"), "10.0.0.5\r\n10.0.0.6 until 2999-01-01T00:00:00Z\r\n 10.0.0.8\r\n");
  t.console.lines.clear();
  endDueBans(t.server);
  EXPECT_TRUE(t.consoleTexts().empty());
}

TEST(BanFileLines, ABanOfAnAddressReplacesItsEarlierBansAndAnUnbanLiftsThemAll) {
  InTemporaryDirectory dir;
  // The address has both a plain and a timed line, with another address between them that has to
  // survive.
  dir.write("bans.dat", "10.0.0.9\r\n10.0.0.1\r\n10.0.0.9 until 2999-01-01T00:00:00Z\r\n");
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(banAddress(t.server, "10.0.0.9", 2 * kHourMs, {}), "");
  const std::string file = dir.read("bans.dat");
  EXPECT_EQ(file.substr(0, 10), "10.0.0.1\r\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  t.clock.advance(2 * kHourMs);
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.9"));  // the ban for good was replaced

  // A duration of 0 bans for good and is written as the bare address.
  EXPECT_EQ(banAddress(t.server, "10.0.0.9", 0, {}), "");
  EXPECT_EQ(dir.read("bans.dat"), "10.0.0.1\r\n10.0.0.9\r\n");
  const BanRemoval removal = removeBan(t.server, U"10.0.0.9");
  EXPECT_TRUE(removal.wasBanned);
  EXPECT_EQ(dir.read("bans.dat"), "10.0.0.1\r\n");
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.9"));
}

TEST(BanFileLines, AReReadKeepsBansTheFileWouldNotTakeAndAFileThatCannotBeReadChangesNothing) {
  InTemporaryDirectory dir;
  TestServer t;
  // The folder does not exist, so every write fails. The calls report that with a text that is not
  // empty, yet the bans hold in memory.
  t.server.state.banListPath = "missing-folder/bans.txt";
  readBanList(t.server);
  EXPECT_NE(appendBan(t.server, U"10.0.0.1"), "");
  EXPECT_NE(banAddress(t.server, "10.0.0.2", kHourMs, {}), "");
  // The file never had these two bans, so reading it again must not be taken as their removal.
  readBanList(t.server);
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.1"));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.2"));
  // Unbanned, it is gone for good.
  removeBan(t.server, U"10.0.0.2");
  readBanList(t.server);
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.2"));

  // With no path set, the list is "bans.dat" in the working directory again.
  t.server.state.banListPath.clear();
  dir.write("bans.dat", "10.0.0.3\r\n");
  t.console.lines.clear();
  EXPECT_TRUE(readBanListAgain(t.server));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.3"));
  // Unchanged, a re-read says nothing: the nightly rotation's SIGHUP.
  EXPECT_FALSE(readBanListAgain(t.server));
  EXPECT_TRUE(t.consoleTexts().empty());
  // One byte over the limit. The refusal must leave the bans in memory alone, or an unreadable
  // file would let everyone back in.
  std::filesystem::resize_file("bans.dat", static_cast<uintmax_t>(kMaxTextFileBytes) + 1);  // sparse
  t.console.lines.clear();
  readBanList(t.server);
  EXPECT_EQ(t.consoleTexts(), (Texts{"Reading banned IP's", "Could not read the ban list: too large"}));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.3"));
}

TEST(BanFileLines, ChangesAreCollectedForTheFleetOnlyWhenShared) {
  InTemporaryDirectory dir;
  TestServer t;
  appendBan(t.server, U"10.0.0.1", {"console", "why"});
  removeBan(t.server, U"10.0.0.1");
  // A ban and its lift were made above, but nothing is collected while shared is off.
  EXPECT_TRUE(t.server.state.bans.changes.empty());
  t.server.state.bans.shared = true;
  appendBan(t.server, U"10.0.0.1", {"console", "why"});
  banAddress(t.server, "10.0.0.2", kHourMs, {"control socket", ""});
  removeBan(t.server, U"10.0.0.1");
  removeBan(t.server, U"10.0.0.3", false);  // a lift the fleet made
  removeBan(t.server, U"nonsense");
  const std::vector<BanChange>& changes = t.server.state.bans.changes;
  // Five calls, three changes: a lift passed with false is not sent back to where it came from,
  // and lifting something that was never banned changes nothing.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_FALSE(changes[0].lifted);
  EXPECT_EQ(changes[0].address, "10.0.0.1");
  // 0 stands for a ban without an end.
  EXPECT_EQ(changes[0].untilUnixMs, 0);
  EXPECT_EQ(changes[0].by, "console");
  EXPECT_EQ(changes[0].reason, "why");
  EXPECT_EQ(changes[1].address, "10.0.0.2");
  // Its end an hour from when it was made, read once: the file's write
  // between the two, slow on a busy disk, does not move either.
  EXPECT_EQ(changes[1].untilUnixMs - changes[1].atUnixMs, kHourMs);
  EXPECT_TRUE(changes[2].lifted);
  EXPECT_EQ(changes[2].address, "10.0.0.1");
}

// Two joined players: slot 1 (connection 11, 10.0.0.1) and slot 2
// (connection 12, 10.0.0.2), and slot 3 (connection 13) behind 10.0.0.2 too.
struct AddressBans : ::testing::Test, InTemporaryDirectory {
  // The temporary directory is a base class, so it is entered before the server member is built
  // and left after that is destroyed. Clearing what the joins sent leaves each test with its own
  // messages.
  AddressBans() {
    test.useOpenMap(20, 20);
    test.join(11, "10.0.0.1");
    test.join(12, "10.0.0.2");
    test.join(13, "10.0.0.2");
    test.transport.clearSent();
  }
  // Types one line at the operator's console, which is slot 0 here, and returns just what that
  // line printed.
  Texts type(const std::string& line) {
    test.console.lines.clear();
    test.server.state.commandLine = fromUtf8(line);
    runAdminCommand(test.server, 0);
    return test.consoleTexts();
  }
  Texts to(ConnectionId connection) const { return utf8(test.messagesTo(connection)); }
  TestServer test;
};

TEST_F(AddressBans, ABanOfAnAddressKicksItsPlayersClosesTheirConnectionsAndRefusesNewOnes) {
  test.connect(14, "10.0.0.2");  // not joined: a slot, nothing to be told
  const Texts answers = type("ban 10.0.0.2 1h flooding");
  // Three kicks, one for each slot behind the address, and then the ban itself.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "Player 2 has been kicked ... And banned!");
  EXPECT_EQ(answers[1], "Player 3 has been kicked ... And banned!");
  EXPECT_EQ(answers[2], "Player 4 has been kicked ... And banned!");
  const std::string prefix = "Banned 10.0.0.2 until ";
  ASSERT_EQ(answers[3].substr(0, prefix.size()), prefix);
  const int64_t until = parseIsoTime(answers[3].substr(prefix.size())).value();
  // The end is printed in whole seconds and the system's clock runs on during the test, so five
  // seconds either way are allowed.
  EXPECT_NEAR(static_cast<double>(until - unixNowMs()), static_cast<double>(kHourMs), 5000.0);
  EXPECT_EQ(read("bans.dat"), "10.0.0.2 until " + answers[3].substr(prefix.size()) + "\r\n");
  // The remaining player hears of all three, slot 4 included, although that one never joined.
  EXPECT_EQ(to(11), (Texts{"Player 2 has been kicked.", "*discon*2", "Player 3 has been kicked.", "*discon*3",
                           "Player 4 has been kicked.", "*discon*4"}));
  for (int64_t slot : {2, 3, 4}) EXPECT_EQ(test.server.slot(slot).connection, kNoConnection) << slot;
  EXPECT_EQ(test.server.slot(1).joined, 1);
  for (ConnectionId id : {12, 13, 14}) {
    EXPECT_NE(std::find(test.transport.closed.begin(), test.transport.closed.end(), id), test.transport.closed.end())
        << id;
  }
  EXPECT_EQ(std::find(test.transport.closed.begin(), test.transport.closed.end(), 11), test.transport.closed.end());

  // Queued by hand, as a refused client has no slot to ask for; what counts is that it is counted
  // and closed.
  test.transport.queueConnect(15, "10.0.0.2");
  test.handleQueuedEvents();
  EXPECT_EQ(test.server.counters.refusedBanned, 1);
  EXPECT_NE(std::find(test.transport.closed.begin(), test.transport.closed.end(), 15), test.transport.closed.end());

  // The hour over, the address is let in again.
  test.clock.advance(kHourMs);
  endDueBans(test.server);
  EXPECT_EQ(read("bans.dat"), "");
  // A slot other than 0 means the client was let in, and the count of refusals has not moved.
  EXPECT_NE(test.connect(16, "10.0.0.2"), 0);
  EXPECT_EQ(test.server.counters.refusedBanned, 1);
}

TEST_F(AddressBans, BansListsEndsAndTheFleetsBansAndUnbanLiftsEither) {
  write("bans.dat", "10.0.0.5\r\n10.0.0.6 until 2999-01-01T00:00:00Z\r\n");
  readBanList(test.server);
  test.server.state.bans.fleet["10.0.0.8"] = {0, kNoEnd, "east (console)", "spam"};
  test.server.state.bans.fleet["10.0.0.5"] = {0, kNoEnd, "east (console)", ""};
  test.server.state.bans.fleet["10.0.0.9"] = {1, test.clock.elapsedMs(), "west (fair play)", ""};  // over
  EXPECT_EQ(type("bans"), (Texts{"Banned: 10.0.0.5", "Banned: 10.0.0.6 until 2999-01-01T00:00:00Z",
                                 "Banned: 10.0.0.8 (fleet: east (console): spam)"}));
  // This ban is not in the file; the same command lifts it from the fleet's bans.
  EXPECT_EQ(type("unban 10.0.0.8"), Texts{"Unbanned 10.0.0.8"});
  EXPECT_EQ(type("unban 10.0.0.6"), Texts{"Unbanned 10.0.0.6"});
  EXPECT_EQ(read("bans.dat"), "10.0.0.5\r\n");
  EXPECT_EQ(type("bans"), (Texts{"Banned: 10.0.0.5"}));
}

TEST_F(AddressBans, ABanOfASlotStaysAsItWasAndABadAddressChangesNothing) {
  // After a slot number the "1h" has no effect: the address is written without an end. Unlike a
  // ban by address, this closes no connection and leaves slot 2 in play, though it shares the
  // address.
  EXPECT_EQ(type("ban 3 1h"), Texts{"Player 3 has been kicked ... And banned!"});
  // For good, and the other player behind the address is not touched.
  EXPECT_EQ(read("bans.dat"), "10.0.0.2\r\n");
  EXPECT_EQ(test.server.slot(2).joined, 1);
  EXPECT_TRUE(test.transport.closed.empty());
  test.transport.clearSent();
  EXPECT_EQ(type("ban 10.0.0.300"),
            Texts{"Not an IPv4 address: 10.0.0.300 (ban ADDRESS [DURATION] [REASON], as ban 10.1.2.3 2h)"});
  EXPECT_EQ(type("ban 10.0.0.1 5"),
            Texts{"Not a duration: 5 (a number and s, m, h or d, as 30m, 2h, 7d or 1h30m; at most 3650d)"});
  EXPECT_TRUE(test.transport.sent.empty());
  EXPECT_EQ(read("bans.dat"), "10.0.0.2\r\n");
  EXPECT_EQ(test.server.slot(1).joined, 1);
}

TEST_F(AddressBans, TheRemoteConsoleRefusesAnEmptyOrTheExamplePasswordEvenTypedRight) {
  EXPECT_EQ(toUtf8(remoteConsoleRefusal(U"")), "the password is empty");
  EXPECT_EQ(toUtf8(remoteConsoleRefusal(U"change-this-password")),
            "the password is the example configuration's, which anyone can read");
  EXPECT_TRUE(remoteConsoleRefusal(U"secret").empty());
  // Each password is typed exactly as configured. For the empty one the line is " currentmap",
  // which must not count as a match.
  for (const std::string password : {"", "change-this-password", "secret"}) {
    test.transport.clearSent();
    test.server.settings.password = fromUtf8(password);
    test.server.state.senderSlot = 1;
    test.server.state.commandLine = fromUtf8(password + " currentmap");
    runAdminCommand(test.server, 1);
    // The player gets the same answer as for a wrong password, so the reason given by
    // remoteConsoleRefusal does not reach them.
    const Texts expected{password == "secret" ? "*smsg*Current map: map" : "*smsg*Bad password!"};
    EXPECT_EQ(to(11), expected) << password;
  }
}

}  // namespace
}  // namespace zindle::testing
