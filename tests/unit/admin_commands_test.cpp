/*
 * Drives the operator commands against a test server and checks what they answer, what each client
 * is sent, how the server state changes and what ends up on disk. A line enters by one of three
 * routes: type() and remote() store it in state.commandLine and call runAdminCommand, while
 * control() hands it directly to runControlCommand and gets back answers with a failed flag. The
 * test transport, console and clock record the effects, and the helpers clear part of those
 * records first so that a check sees one command alone. Tables whose rows could alter players or
 * map objects build a fresh Operator per row. File names such as bans.dat are relative, so all
 * servers made within one test share the same files.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "admin/admin_commands.h"
#include "admin/console_reader.h"
#include "e2e_harness.h"
#include "storage/ban_list.h"
#include "storage/text_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// Two joined players: slot 1 (connection 11, 10.0.0.1) and slot 2
// (connection 12, 10.0.0.2), named "Player 1" and "Player 2".
struct Operator {
  Operator() {
    test.useOpenMap(20, 20);
    test.join(11, "10.0.0.1");
    test.join(12, "10.0.0.2");
    // Joining leaves messages behind; they go, along with the console lines, so that a test starts
    // with empty records and finds only what its own commands caused.
    test.transport.clearSent();
    test.console.lines.clear();
  }

  // Runs a console line and returns the console texts it wrote.
  Texts type(const std::string& line) {
    // Only the console record is cleared here. Messages to players pile up over several type()
    // calls, so a test that wants those of one command must call clearSent() itself.
    test.console.lines.clear();
    test.server.state.commandLine = fromUtf8(line);
    runAdminCommand(test.server, 0);
    // A console run has to use up the line, even one that is no command, so this is checked on
    // each call.
    EXPECT_TRUE(test.server.state.commandLine.empty());
    return test.consoleTexts();
  }

  // Runs a line from the control socket.
  CommandResult control(const std::string& line) {
    // The console is cleared because a control line is also logged there, and tests compare that
    // log with the answers returned. state.commandLine plays no part on this route.
    test.console.lines.clear();
    return runControlCommand(test.server, fromUtf8(line));
  }

  // Runs a "scon" line from the player in slot 2 (password "secret") and
  // returns what that player was sent.
  Texts remote(const std::string& line) {
    // Clearing first makes both the returned texts and a later to(11) speak of this line alone,
    // which is how tests show that other players heard nothing.
    test.transport.clearSent();
    test.server.settings.password = U"secret";
    test.server.state.senderSlot = 2;
    // The password is the first word and the command follows it, as in "secret kick 5". It equals
    // the one stored in the settings above.
    test.server.state.commandLine = fromUtf8("secret " + line);
    runAdminCommand(test.server, 1);
    return to(12);
  }

  // Gives the messages to one connection, in sending order, since the last clearSent(). It goes by
  // connection and not by slot, so it still works after a kick has freed the slot.
  Texts to(ConnectionId connection) const { return utf8(test.messagesTo(connection)); }
  PlayerSlot& slot(int64_t number) { return test.server.slot(number); }

  TestServer test;
};

// Bases are constructed from left to right and destroyed in reverse, so InTemporaryDirectory is in
// place before Operator builds its server and outlasts it.
class AdminCommands : public ::testing::Test, public InTemporaryDirectory, public Operator {};

// Matching goes by prefix: "whoami" runs "who", and "sayhello" matches "say", loses the "h" and
// sends "ello". "bank 2" matches "ban", loses the "k" and reads " 2" as slot 2. "uptime" and
// "exit" are stricter and accept nothing after the word, not even a blank. Case counts, and a
// leading blank prevents a match.
TEST_F(AdminCommands, MatchesTheFirstCharactersOfAWordAndDropsOneCharacterAfterIt) {
  struct Case {
    std::string line;
    Texts answers;
  } cases[] = {
      {"who", {"Currently online:  | ID 1 Player 1  | ID 2 Player 2 "}},
      {"whoami", {"Currently online:  | ID 1 Player 1  | ID 2 Player 2 "}},
      {"Who", {}},
      {"", {}},
      {" who", {}},
      {"currentmapX", {"Current map: map"}},
      {"uptime", {"The server has been up For 0 minutes"}},
      {"uptime ", {}},
      {"uptimer", {}},
      {"exit ", {}},
      {"sayhello", {"Sending ello"}},
      {"say  two blanks", {"Sending  two blanks"}},
      {"kick\t2", {"Player 2 has been kicked."}},
      {"bank 2", {"Player 2 has been kicked ... And banned!"}},
      {"motd", {"MOTD changed to "}},
      {"motdX", {"MOTD changed to "}},
      {"info 1", {"info for Player 1. IP: 10.0.0.1. At 0|0. Health: 100. Kills: 0 Deaths: 0 Connected For 0 minutes."}},
      // Numbers that name no player slot, and text where a number belongs.
      {"info 0", {}},
      {"info 3", {}},
      {"info 9", {}},
      {"info -5", {}},
      {"rename 9 Bo", {}},
      {"rename -1 Bo", {}},
      {"put 257 1 1 2 2", {}},
      {"put -1 1 1 2 2", {}},
  };
  for (const Case& c : cases) {
    Operator fresh;
    // Fixes the position that the "info 1" row prints as 0|0, whatever place joining gave the
    // player.
    fresh.slot(1).x = 0.0f;
    fresh.slot(1).y = 0.0f;
    EXPECT_EQ(fresh.type(c.line), c.answers) << "line: " << c.line;
    EXPECT_FALSE(fresh.test.server.exitRequested) << "line: " << c.line;
    // A line without an answer must also be without effect: no message goes out and both joined
    // flags still add up to 2.
    if (c.answers.empty()) {
      EXPECT_TRUE(fresh.test.transport.sent.empty()) << "line: " << c.line;
      EXPECT_EQ(fresh.slot(1).joined + fresh.slot(2).joined, 2) << "line: " << c.line;
    }
  }
}

TEST_F(AdminCommands, WhoRecountsAndListsJoinedSlotsInOrder) {
  test.connect(13, "10.0.0.3");  // connected, not joined: not listed
  slot(2).name = U"Bo";
  // A wrong count is planted to show that "who" works it out anew from the slots and stores it,
  // here 2, instead of trusting the old value.
  test.server.state.joinedCount = 0;
  EXPECT_EQ(type("who"), (Texts{"Currently online:  | ID 1 Player 1  | ID 2 Bo "}));
  EXPECT_EQ(test.server.state.joinedCount, 2);
  test.send(11, "*DISCON*$");
  test.send(12, "*DISCON*$");
  EXPECT_EQ(type("who"), (Texts{"Currently online: "}));
}

TEST_F(AdminCommands, KickTellsEveryJoinedPlayerAndFreesTheSlot) {
  EXPECT_EQ(type("kick 2"), (Texts{"Player 2 has been kicked."}));
  // The kicked player is among the receivers, so both messages must go out before the slot gives
  // up its connection. The second one carries the slot number, 2.
  const Texts expected{"Player 2 has been kicked.", "*discon*2"};
  EXPECT_EQ(to(11), expected);
  EXPECT_EQ(to(12), expected);
  EXPECT_EQ(slot(2).connection, kNoConnection);
  EXPECT_EQ(slot(2).joined, 0);
  // Kicking frees the slot without asking the transport to close the connection.
  EXPECT_TRUE(test.transport.closed.empty());
  EXPECT_FALSE(std::filesystem::exists("bans.dat"));
}

TEST_F(AdminCommands, BanAppendsTheAddressToTheListAndTheFile) {
  write("bans.dat", "10.9.9.9");  // last line without a line end
  EXPECT_EQ(type("ban 2"), (Texts{"Player 2 has been kicked ... And banned!"}));
  // Players see the same two messages as for a kick; that it was a ban is told to the operator
  // alone.
  EXPECT_EQ(to(11), (Texts{"Player 2 has been kicked.", "*discon*2"}));
  EXPECT_EQ(type("ban 1"), (Texts{"Player 1 has been kicked ... And banned!"}));
  // The unfinished last line is ended before the first address is added. Without that, the file
  // would hold "10.9.9.910.0.0.2" and both bans would be lost at the next start.
  EXPECT_EQ(read("bans.dat"), "10.9.9.9\r\n10.0.0.2\r\n10.0.0.1\r\n");
  EXPECT_TRUE(isBanned(test.server, U"10.0.0.2"));
  EXPECT_TRUE(isBanned(test.server, U"10.0.0.1"));
  EXPECT_EQ(slot(2).connection, kNoConnection);
}

TEST_F(AdminCommands, BanUsesTheBoundDatagramPeer) {
  test.transport.addPeer(77, "10.0.7.7");
  slot(1).connection = 77;
  type("ban 1");
  EXPECT_EQ(read("bans.dat"), "10.0.7.7\r\n");
}

// A kick of nobody announced to everyone would only confuse them: the
// operator alone is told, and nothing changes.
TEST_F(AdminCommands, KickAndBanOfASlotThatHoldsNoPlayerAnswerTheOperatorAlone) {
  // Slots 1 to 8 can hold players, so 8 is free and 9 does not exist. A number ends at the first
  // other character ("6x" is 6), and "bank  4" still reads 4 after losing the "k". 4294967297 is
  // 2^32 + 1: cut to 32 bits it would become 1 and ban Player 1. When no slot fits, the answer
  // repeats the typed text, up to 200 characters.
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"kick 5", "Slot 5 is free"},
      {"ban 5", "Slot 5 is free"},
      {"kick 8", "Slot 8 is free"},
      {"kick 6x", "Slot 6 is free"},
      {"bank  4", "Slot 4 is free"},
      {"kick 0", "No player slot 0"},
      {"kick x", "No player slot x"},
      {"kick", "No player slot "},
      {"kick 9", "No player slot 9"},
      {"kick -1", "No player slot -1"},
      {"ban 0", "No player slot 0"},
      {"ban 101", "No player slot 101"},
      {"ban 4294967297", "No player slot 4294967297"},
      // As typed, cut as logged client text is.
      {"ban " + std::string(300, '7'), "No player slot " + std::string(200, '7') + "..."},
  };
  for (const Case& c : cases) {
    Operator fresh;
    fresh.test.connect(13, "10.0.0.3");  // slot 3: connected, not joined
    // Connecting slot 3 may send messages of its own; they are dropped so that the empty check
    // below is about the command.
    fresh.test.transport.clearSent();
    // The same line runs by all three routes on one server. That works only because a refused kick
    // or ban changes nothing, and remote() needs slot 2 still in place.
    const CommandResult result = fresh.control(c.line);
    EXPECT_EQ(utf8(result.answers), Texts{c.answer}) << c.line;
    EXPECT_TRUE(result.failed) << c.line;
    EXPECT_TRUE(fresh.test.transport.sent.empty()) << c.line;
    EXPECT_EQ(fresh.slot(1).joined + fresh.slot(2).joined, 2) << c.line;
    EXPECT_NE(fresh.slot(3).connection, kNoConnection) << c.line;
    EXPECT_EQ(fresh.test.server.state.banCount, 0) << c.line;
    EXPECT_EQ(fresh.test.server.counters.kicks + fresh.test.server.counters.bans, 0) << c.line;
    EXPECT_FALSE(std::filesystem::exists("bans.dat")) << c.line;
    // The console and a remote operator get the same answer, and only they.
    EXPECT_EQ(fresh.type(c.line), Texts{c.answer}) << c.line;
    EXPECT_EQ(fresh.remote(c.line), Texts{"*smsg*" + c.answer}) << c.line;
    EXPECT_TRUE(fresh.to(11).empty()) << c.line;
  }
}

TEST_F(AdminCommands, BanOfAConnectedPlayerWhoHasNotJoinedFreesTheSlotAndBansTheAddress) {
  test.connect(13, "10.0.0.3");
  // A connection is enough for a slot to count as taken. Slot 3 is therefore not answered as free,
  // although its player has not joined, and it already goes by the name "Player 3".
  EXPECT_EQ(type("ban 3"), (Texts{"Player 3 has been kicked ... And banned!"}));
  EXPECT_EQ(slot(3).connection, kNoConnection);
  EXPECT_TRUE(isBanned(test.server, U"10.0.0.3"));
}

// The control socket carries the outcome to zindle-ctl's exit code.
TEST_F(AdminCommands, EachControlLineIsLoggedAndSaysWhetherItDidWhatWasAsked) {
  // The file is readable and has all its lines; the two sizes of 2000000000 are what make it
  // unusable. So "map huge" fails for a different reason than "map nowhere", where there is no
  // file.
  write("huge.dat", "Huge\r\n2000000000\r\n2000000000\r\n0\r\n");
  struct Case {
    std::string line;
    Texts answers;
    bool failed;
  } cases[] = {
      {"who", {"Currently online:  | ID 1 Player 1  | ID 2 Player 2 "}, false},
      {"kick 2", {"Player 2 has been kicked."}, false},
      {"motd hi", {"MOTD changed to hi"}, false},
      {"bans", {"No address is banned"}, false},
      {"bogus", {"Unknown command: bogus"}, true},
      {"kick 5", {"Slot 5 is free"}, true},
      {"ban 12", {"No player slot 12"}, true},
      {"map nowhere", {"This map doesn't exist"}, true},
      {"map huge", {"Could not load map huge: unusable size"}, true},
      {"unban 10.0.0.9", {"10.0.0.9 is not banned"}, true},
      {"unban ", {"Usage: unban ADDRESS"}, true},
  };
  // A fresh server per row keeps "kick 2" from changing what other rows find. No row manages to
  // ban anyone, so "bans" finds an empty list wherever it stands.
  for (const Case& c : cases) {
    Operator fresh;
    const CommandResult result = fresh.control(c.line);
    EXPECT_EQ(utf8(result.answers), c.answers) << c.line;
    EXPECT_EQ(result.failed, c.failed) << c.line;
    // Attributed first, then answered as on the console.
    Texts logged{"Control command: " + c.line};
    // For "kick 5" the expected log is "Control command: kick 5" followed by "Slot 5 is free", the
    // same texts the caller gets back as answers.
    logged.insert(logged.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(fresh.test.consoleTexts(), logged) << c.line;
  }
  // The health check's empty line: nothing run, answered or logged.
  const CommandResult ping = control("");
  EXPECT_TRUE(ping.answers.empty());
  EXPECT_FALSE(ping.failed);
  EXPECT_TRUE(test.consoleTexts().empty());
}

TEST_F(AdminCommands, AControlLineIsLoggedCutAndWithoutControlCharacters) {
  // The escape byte becomes a single "?", while the printable "[2J" after it stays, so a terminal
  // showing the log does not act on the sequence.
  control("say one\x1b[2Jtwo");
  EXPECT_EQ(test.consoleTexts().front(), "Control command: say one?[2Jtwo");
  control("say " + std::string(400, 'a'));
  // The cut comes after 200 characters of the line: "say " takes 4 of them and leaves 196 for the
  // text. The check uses front() because the answer to "say" is logged after this line.
  EXPECT_EQ(test.consoleTexts().front(), "Control command: say " + std::string(196, 'a') + "...");
}

// The console and the remote console ignore such lines; a tool is told.
TEST_F(AdminCommands, ALineThatIsNoCommandIsAnsweredOnTheControlSocketOnly) {
  // The answer names only the first word, so "bogus with words" is reported as "bogus". A leading
  // blank belongs to that word, which gives two blanks in "Unknown command:  who". "uptime later"
  // and "exit now" are unknown because those commands take no arguments. Unlike texts for players,
  // "$*x" comes back as typed.
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"bogus", "Unknown command: bogus"},
      {"bogus with words", "Unknown command: bogus"},
      {"Who", "Unknown command: Who"},
      {" who", "Unknown command:  who"},
      {"uptime later", "Unknown command: uptime"},
      {"exit now", "Unknown command: exit"},
      {"$*x", "Unknown command: $*x"},
      {std::string(300, 'x'), "Unknown command: " + std::string(200, 'x') + "..."},
  };
  // One server serves all rows here, since a line that is no command leaves nothing behind for the
  // next.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8(control(c.line).answers), Texts{c.answer}) << c.line;
    EXPECT_EQ(remote(c.line), Texts{}) << c.line;
    EXPECT_EQ(type(c.line), Texts{}) << c.line;
    EXPECT_FALSE(test.server.exitRequested) << c.line;
  }
  EXPECT_TRUE(to(11).empty());
}

TEST_F(AdminCommands, HelpListsEveryCommandOneALineOnEveryPath) {
  const Texts help = type("help");
  // Keep this list in the order in which help prints the commands, with "stats" and "matches" at
  // the end: the channel check below relies on those being the last two.
  const std::vector<std::string> words{"who", "currentmap", "kick", "say", "uptime", "exit", "bans", "ban",
                                       "unban", "rename", "map", "put", "motd", "info", "fairplay", "vote", "help",
                                       "stats", "matches"};
  // Stops the test on a mismatch, because the loop indexes help by the positions in words and
  // would read past its end if help were shorter.
  ASSERT_EQ(help.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    // The line begins with the command as typed: its word, then its
    // arguments or the colon before what it does; it ends with where it
    // works: the history's two on the control socket alone.
    EXPECT_TRUE(help[i].rfind(words[i] + " ", 0) == 0 || help[i].rfind(words[i] + ":", 0) == 0) << help[i];
    EXPECT_NE(help[i].find(": "), std::string::npos) << help[i];
    const std::string channels = i + 2 < words.size() ? " (console, control socket, scon)" : " (control socket only)";
    // The length is compared first because sizes are unsigned: subtracting from a shorter line
    // would wrap to a huge offset.
    EXPECT_TRUE(help[i].size() > channels.size() &&
                help[i].compare(help[i].size() - channels.size(), channels.size(), channels) == 0)
        << help[i];
  }
  // The local variable has the same name as the method and hides it, hence the "this->".
  const CommandResult control = this->control("help");
  EXPECT_EQ(utf8(control.answers), help);
  EXPECT_FALSE(control.failed);
  // A remote operator gets help as one message per line, each with its own "*smsg*" prefix.
  Texts sent;
  for (const std::string& line : help) sent.push_back("*smsg*" + line);
  EXPECT_EQ(remote("help"), sent);
  EXPECT_TRUE(to(11).empty());
}

TEST_F(AdminCommands, SayAnswersThenTellsEveryJoinedPlayer) {
  EXPECT_EQ(type("say hello, all"), (Texts{"Sending hello, all"}));
  // The players' text carries the prefix " Server owner ", so they can tell it from the answer the
  // operator gets.
  EXPECT_EQ(to(11), (Texts{"*smsg* Server owner hello, all"}));
  EXPECT_EQ(to(12), (Texts{"*smsg* Server owner hello, all"}));
}

// A "*" or "$" the operator types would cut the message on the client.
TEST_F(AdminCommands, OperatorTextIsSentWithStarAndDollarSpelledOut) {
  type("say price is 5$ *really*");
  // "$" becomes " Dollar " and "*" becomes " Star ", blanks included. In "5$ *really*" the blank
  // ending one, the typed blank and the blank starting the other make three in a row.
  EXPECT_EQ(to(11), (Texts{"*smsg* Server owner price is 5 Dollar   Star really Star "}));
  test.transport.clearSent();
  type("rename 1 A$*B");
  // A name is stored already spelled out, so later messages that contain it need no further care.
  EXPECT_EQ(toUtf8(test.server.slot(1).name), "A Dollar  Star B");
  EXPECT_EQ(to(12), (Texts{"*smsg*Player 1 has been renamed to A Dollar  Star B By the server owner"}));
  test.transport.clearSent();
  // These settings are put in raw, past any command, to show that the connect message spells them
  // out when it is built.
  test.server.settings.serverName = U"$erver";
  test.server.settings.motd = U"*hi*";
  test.send(11, "*connected*$");
  EXPECT_EQ(to(11).back(),
            "*smsg*Successfully connected to  Dollar erver - Playing on map  - Message of the day:  Star hi Star ");
}

TEST_F(AdminCommands, UptimeCountsWholeMinutesSinceStartUp) {
  test.server.state.startTime = 1000;
  // One millisecond short of three minutes: 179999 ms divided by 60000 gives 2, so the part minute
  // is dropped, not rounded.
  test.clock.set(1000 + 3 * 60000 - 1);
  EXPECT_EQ(type("uptime"), (Texts{"The server has been up For 2 minutes"}));
}

TEST_F(AdminCommands, CurrentMapNamesTheLoadedMap) {
  test.server.state.currentMap = U"courtyard";
  EXPECT_EQ(type("currentmap"), (Texts{"Current map: courtyard"}));
}

TEST_F(AdminCommands, RenameReadsASlotAndTakesTheRestAsTheName) {
  // The slot ends at the first blank and the name is everything after it, so "rename 2  padded "
  // keeps one blank on either side and "rename 2 " gives an empty name. Without a blank there is
  // no slot field: "rename 2" names slot 0 "2". Text that is no number also reads as 0, and slot 0
  // is accepted here, unlike in kick and ban. Names are not shortened.
  struct Case {
    std::string line;
    int64_t slot;
    std::string name;
  } cases[] = {
      {"rename 2 Big Boss", 2, "Big Boss"},
      {"rename 2  padded ", 2, " padded "},
      {"rename 1 a name far longer than twenty characters, brisk lamp", 1,
       "a name far longer than twenty characters, brisk lamp"},
      {"rename x Bo", 0, "Bo"},
      {"rename 2", 0, "2"},
      {"rename", 0, ""},
      {"rename 2 ", 2, ""},
  };
  for (const Case& c : cases) {
    Operator fresh;
    // Slot 0 gets a name of its own, so the rows that fall back to it show which slot was really
    // renamed.
    fresh.slot(0).name = U"Nobody";
    // Has to be read before the command runs, which overwrites it.
    const std::string oldName = toUtf8(fresh.slot(c.slot).name);
    EXPECT_EQ(fresh.type(c.line), (Texts{"Changing name of " + oldName, "Name changed to " + c.name})) << c.line;
    EXPECT_EQ(toUtf8(fresh.slot(c.slot).name), c.name) << c.line;
    EXPECT_EQ(fresh.to(11), (Texts{"*smsg*" + oldName + " has been renamed to " + c.name + " By the server owner"}))
        << c.line;
    EXPECT_EQ(fresh.slot(1).joined, 1) << c.line;
  }
}

TEST_F(AdminCommands, PutReadsFiveFieldsAndPlacesTheObject) {
  // Fields are row, kind, variant, x and y. Each but the last ends at a blank, and what is left
  // goes to y: in "put 5 2 7 10" x is missing and reads 0, while y takes the 10. The cell is
  // multiplied by 1000 to give the position, so 10|20 is stored as 10000, 20000, and negative
  // cells work too. Row 256 is still valid; 257 is refused in the first table.
  struct Case {
    std::string line;
    int64_t row, kind, variant, x, y;
    std::string answer;
  } cases[] = {
      {"put 5 2 7 10 20", 5, 2, 7, 10000, 20000, "Put object 2\\7 at 10|20"},
      {"put 0 1 1 3 4", 0, 1, 1, 3000, 4000, "Put object 1\\1 at 3|4"},
      {"put 256 2 11 0 0", 256, 2, 11, 0, 0, "Put object 2\\11 at 0|0"},
      // Too few blanks: the missing fields read 0, the last takes the rest.
      {"put 5 2 7 10", 5, 2, 7, 0, 10000, "Put object 2\\7 at 0|10"},
      {"put 9", 0, 0, 0, 0, 9000, "Put object 0\\0 at 0|9"},
      {"put 3 x 1 -2 y", 3, 0, 1, -2000, 0, "Put object 0\\1 at -2|0"},
      {"put 4 2 3 1 20 and more", 4, 2, 3, 1000, 20000, "Put object 2\\3 at 1|20"},
  };
  for (const Case& c : cases) {
    Operator fresh;
    // A mark to show that placing an object leaves changedAt as it was.
    fresh.test.server.mapObjects[static_cast<size_t>(c.row)].changedAt = 1234;
    EXPECT_EQ(fresh.type(c.line), (Texts{c.answer})) << c.line;
    const MapObject& object = fresh.test.server.mapObjects[static_cast<size_t>(c.row)];
    EXPECT_EQ(object.state, 1) << c.line;
    EXPECT_EQ(object.kind, c.kind) << c.line;
    EXPECT_EQ(object.variant, c.variant) << c.line;
    EXPECT_EQ(object.x, c.x) << c.line;
    EXPECT_EQ(object.y, c.y) << c.line;
    EXPECT_EQ(object.changedAt, 1234) << c.line;
    // Players get the multiplied position, not the cell the operator typed: "put 5 2 7 10 20" is
    // sent as "*CO*5,2,7,10000,20000".
    const std::string placed = "*CO*" + std::to_string(c.row) + "," + std::to_string(c.kind) + "," +
                               std::to_string(c.variant) + "," + std::to_string(c.x) + "," + std::to_string(c.y);
    EXPECT_EQ(fresh.to(12), (Texts{placed})) << c.line;
  }
}

TEST_F(AdminCommands, PutWithAHugeCellWrapsInsteadOfOverflowing) {
  EXPECT_EQ(type("put 1 1 1 9223372036854775807 1"), (Texts{"Put object 1\\1 at 9223372036854775807|1"}));
  // The cell is 2^63 - 1. Times 1000 that is 1000 * 2^63 - 1000, and the first part is a multiple
  // of 2^64, so 64-bit wrapping leaves -1000. As a plain signed multiplication this would be
  // undefined behavior.
  EXPECT_EQ(test.server.mapObjects[1].x, -1000);
}

TEST_F(AdminCommands, MotdReplacesTheMessageOfTheDay) {
  EXPECT_EQ(type("motd Welcome, all"), (Texts{"MOTD changed to Welcome, all"}));
  EXPECT_EQ(toUtf8(test.server.settings.motd), "Welcome, all");
  // A missing text is not an error: it empties the message, which is how an operator removes it.
  EXPECT_EQ(type("motd"), (Texts{"MOTD changed to "}));
  EXPECT_TRUE(test.server.settings.motd.empty());
}

TEST_F(AdminCommands, InfoRoundsThePositionHalvesToEven) {
  // Positions are divided by 1000 and rounded to the nearest cell, halves to the even one: 12.5
  // gives 12, but 13.5 gives 14 and -2.5 gives -2. A tiny negative such as -0.001 must print as
  // "0", not "-0".
  struct Case {
    float x, y;
    std::string at;
  } cases[] = {
      {12500.0f, 3499.0f, "12|3"},
      {13500.0f, 3500.0f, "14|4"},
      {-2500.0f, 999.0f, "-2|1"},
      {-1.0f, -1.0f, "0|0"},
  };
  slot(2).health = 37;
  slot(2).kills = 4;
  slot(2).deaths = 9;
  slot(2).connectTime = 500;
  // Connected for 7 minutes and 59999 ms, counted from connectTime 500; the part minute is
  // dropped.
  test.clock.set(500 + 7 * 60000 + 59999);
  for (const Case& c : cases) {
    slot(2).x = c.x;
    slot(2).y = c.y;
    EXPECT_EQ(type("info 2"), (Texts{"info for Player 2. IP: 10.0.0.2. At " + c.at +
                                     ". Health: 37. Kills: 4 Deaths: 9 Connected For 7 minutes."}));
  }
  EXPECT_TRUE(test.transport.sent.empty());
}

TEST_F(AdminCommands, MapChangesOverToANamedMap) {
  // The command takes the name without ".dat", and 10 is the width checked further down.
  write("arena.dat", mapFileText("The Arena", 10, 12, 3));
  test.server.state.mapListPosition = 2;
  test.server.state.mapStartTime = 77;
  test.clock.set(1000);
  const Texts answers = type("map arena");
  EXPECT_EQ(answers.back(), "Changed map to arena");
  // These lines must turn up somewhere among the answers; only the closing "Changed map to arena"
  // has a fixed place, at the end.
  for (const char* line : {"Standing by for server revive", "Reviving Servers", "Servers revived"}) {
    EXPECT_NE(std::find(answers.begin(), answers.end(), line), answers.end()) << line;
  }
  // Nobody has scored: the end says so before the players are sent away.
  EXPECT_EQ(to(11), (Texts{"*smsg*Match over with no winner: nobody scored", "*RECONNECT*"}));
  EXPECT_EQ(slot(1).connection, kNoConnection);
  EXPECT_EQ(slot(2).connection, kNoConnection);
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "arena");
  EXPECT_EQ(test.server.state.mapWidth, 10);
  // The change waits 8000 ms in total, counted on the test clock, which was set to 1000 just
  // before.
  EXPECT_EQ(test.clock.elapsedMs(), 1000 + 8000);
  // Unlike rotation, the list position and the rotation timer stay.
  EXPECT_EQ(test.server.state.mapListPosition, 2);
  EXPECT_EQ(test.server.state.mapStartTime, 77);
}

// A map that cannot be loaded changes nothing of the running game: no
// message, no pause, every player and object as it was, and the operator
// is told why.
TEST_F(AdminCommands, MapThatCannotBeLoadedLeavesTheGameAndSaysWhy) {
  // Each file gives a refused name something it could wrongly reach. sub/arena.dat would load, so
  // "map sub/arena" fails for its separator. The name with a NUL byte would, if cut there as a C
  // string, open the file "arena". folder.dat exists but is a directory. wide.dat is refused
  // although 4096 by 2 is only 8192 cells.
  std::filesystem::create_directory("sub");
  write("sub/arena.dat", mapFileText("Elsewhere", 5, 5, 0));
  write("huge.dat", "Huge\r\n2000000000\r\n2000000000\r\n0\r\n");
  write("wide.dat", "Wide\r\n4096\r\n2\r\n0\r\n");
  write("arena", mapFileText("No extension", 5, 5, 0));
  std::filesystem::create_directory("folder.dat");
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"map nowhere", "This map doesn't exist"},
      {"map sub/arena", "This map doesn't exist"},
      {"map sub\\arena", "This map doesn't exist"},
      {"map ../sub/arena", "This map doesn't exist"},
      // The log shows no control characters.
      {"map arena" + std::string(1, '\0'), "This map doesn't exist"},
      {"map", "This map doesn't exist"},
      {"map folder", "This map doesn't exist"},
      {"map huge", "Could not load map huge: unusable size"},
      {"map wide", "Could not load map wide: unusable size"},
  };
  // Marks the running game: loading another map would not leave this object as it is.
  test.server.mapObjects[3].state = 1;
  // All rows run on one server, so damage done by any refused name would also show in the rows
  // after it.
  for (const Case& c : cases) {
    EXPECT_EQ(type(c.line), (Texts{c.answer})) << c.line;
    EXPECT_TRUE(test.transport.sent.empty()) << c.line;
    EXPECT_EQ(test.clock.elapsedMs(), 0) << c.line;
    EXPECT_EQ(toUtf8(test.server.state.currentMap), "map") << c.line;
    EXPECT_EQ(test.server.mapGrid.columns(), 26) << c.line;
    EXPECT_EQ(test.server.mapObjects[3].state, 1) << c.line;
    EXPECT_EQ(slot(1).joined, 1) << c.line;
  }
  // A remote operator gets the same answer.
  test.server.settings.password = U"secret";
  test.server.state.senderSlot = 2;
  test.server.state.commandLine = U"secret map huge";
  runAdminCommand(test.server, 1);
  // Nothing had been sent in this test until now, so this single answer is all that slot 2 has
  // received.
  EXPECT_EQ(to(12), (Texts{"*smsg*Could not load map huge: unusable size"}));
  EXPECT_EQ(slot(2).joined, 1);
}

// The ban holds in memory; the operator learns that it will not survive a
// restart.
TEST_F(AdminCommands, BanThatCannotBeSavedIsAnsweredAndLogged) {
  // A directory under the file's name makes opening it for writing fail even for root, whom file
  // permissions would not stop.
  std::filesystem::create_directory("bans.dat");
  EXPECT_EQ(type("ban 2"), (Texts{"Player 2 has been kicked ... And banned!",
                                  "Could not save the ban: bans.dat cannot be written (Is a directory)"}));
  EXPECT_TRUE(isBanned(test.server, U"10.0.0.2"));
  EXPECT_EQ(slot(2).joined, 0);
  // Now the parent folder is missing, which gives another reason in the answer. The path in the
  // text is the configured one.
  test.server.state.banListPath = "missing-folder/bans.txt";
  EXPECT_EQ(type("ban 1"),
            (Texts{"Player 1 has been kicked ... And banned!",
                   "Could not save the ban: missing-folder/bans.txt cannot be written (No such file or directory)"}));
  EXPECT_TRUE(isBanned(test.server, U"10.0.0.1"));
  // Through the control socket it counts as a failure.
  const int64_t again = test.join(13, "10.0.0.3");
  const CommandResult result = control("ban " + std::to_string(again));
  // Both texts come back, the ban and the failed save, and the second one decides the flag even
  // though the ban is in force.
  EXPECT_EQ(result.answers.size(), 2u);
  EXPECT_TRUE(result.failed);
}

TEST_F(AdminCommands, UnbanLiftsTheBanInMemoryAndInTheFile) {
  struct Case {
    std::string file;
    std::string line;
    Texts answers;
    bool failed;
    std::string fileAfter;
  } cases[] = {
      {"10.0.0.5\r\n10.0.0.6\r\n", "unban 10.0.0.5", {"Unbanned 10.0.0.5"}, false, "10.0.0.6\r\n"},
      // Every entry of it; the other lines kept byte for byte, empty ones
      // and ones that are no address included.
      {"10.0.0.5\n\xff\xfe\r 9.9.9.9\r\n\r\n10.0.0.5", "unban 10.0.0.5", {"Unbanned 10.0.0.5"}, false,
       "\xff\xfe\r\n 9.9.9.9\r\n\r\n"},
      {"10.0.0.5\r\n", "unban  10.0.0.5 ", {"Unbanned 10.0.0.5"}, false, ""},
      // Not banned: the file is not even written.
      {"10.0.0.5\n", "unban 10.0.0.50", {"10.0.0.50 is not banned"}, true, "10.0.0.5\n"},
      {"10.0.0.5\n", "unban 10.0.0.", {"10.0.0. is not banned"}, true, "10.0.0.5\n"},
      {"10.0.0.5\n", "unban", {"Usage: unban ADDRESS"}, true, "10.0.0.5\n"},
      {"\r\n", "unban  ", {"Usage: unban ADDRESS"}, true, "\r\n"},
  };
  for (const Case& c : cases) {
    write("bans.dat", c.file);
    Operator fresh;
    // The list is loaded only on request, so this must come after the file is written and before
    // the command runs.
    readBanList(fresh.test.server);
    const CommandResult result = fresh.control(c.line);
    EXPECT_EQ(utf8(result.answers), c.answers) << c.line;
    EXPECT_EQ(result.failed, c.failed) << c.line;
    // In the refused rows the single "\n" is still there. A rewrite would have turned it into
    // "\r\n", so this also shows that the file was not touched.
    EXPECT_EQ(read("bans.dat"), c.fileAfter) << c.line;
    EXPECT_EQ(isBanned(fresh.test.server, U"10.0.0.5"), c.fileAfter.find("10.0.0.5") != std::string::npos) << c.line;
    // The list in memory and the file agree.
    TestServer restarted;
    readBanList(restarted.server);
    EXPECT_EQ(restarted.server.state.banList, fresh.test.server.state.banList) << c.line;
    // Nothing left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1)
        << c.line;
    EXPECT_TRUE(fresh.test.transport.sent.empty()) << c.line;
  }
}

TEST_F(AdminCommands, UnbanAlsoLiftsABanOnlyTheFileOrOnlyTheMemoryHolds) {
  std::filesystem::create_directory("bans.dat");
  type("ban 2");  // could not be saved: in memory only
  std::filesystem::remove("bans.dat");
  write("bans.dat", "10.0.0.7\r\n");  // added by hand since start-up
  // "bans" lists what is in memory, so the address added to the file by hand does not appear.
  EXPECT_EQ(type("bans"), (Texts{"Banned: 10.0.0.2"}));
  EXPECT_EQ(type("unban 10.0.0.2"), (Texts{"Unbanned 10.0.0.2"}));
  EXPECT_EQ(read("bans.dat"), "10.0.0.7\r\n");
  // The address was never loaded, yet unban finds it, because it looks in the file as well as in
  // memory.
  EXPECT_EQ(type("unban 10.0.0.7"), (Texts{"Unbanned 10.0.0.7"}));
  EXPECT_EQ(read("bans.dat"), "");
  EXPECT_EQ(type("bans"), (Texts{"No address is banned"}));
}

// The ban is lifted until the server stops; the operator learns that it
// may be back after a restart.
TEST_F(AdminCommands, UnbanThatCannotBeSavedIsAnsweredAndLogged) {
  // Too long a name for the new file beside it, even for root.
  const std::string name(250, 'b');
  // 250 characters still fit the usual limit of 255 for a file name, so this file can be written
  // and read, while a longer name derived from it cannot be created.
  write(name, "10.0.0.5\r\n");
  test.server.state.banListPath = name;
  readBanList(test.server);
  const CommandResult result = control("unban 10.0.0.5");
  const std::string why = name + " cannot be written (File name too long)";
  EXPECT_EQ(utf8(result.answers), (Texts{"Unbanned 10.0.0.5", "Could not save the bans: " + why}));
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(isBanned(test.server, U"10.0.0.5"));
  // The new content goes to a separate file first, so a failure there leaves the old list whole.
  EXPECT_EQ(read(name), "10.0.0.5\r\n");
  EXPECT_EQ(test.consoleTexts().back(), utf8(result.answers).back());
  // A file that cannot be read is not replaced by a guess.
  test.server.state.banListPath.clear();
  // With the path cleared, the server goes back to bans.dat. The address is not loaded this time,
  // so the file is the only place unban could find it.
  write("bans.dat", "10.0.0.6\r\n");
  // One byte over the limit is enough to be refused.
  std::filesystem::resize_file("bans.dat", static_cast<uintmax_t>(kMaxTextFileBytes) + 1);  // sparse
  // There is no "Unbanned" before the error: the address was not in memory and the file could not
  // be searched, so nothing was lifted.
  EXPECT_EQ(type("unban 10.0.0.6"), (Texts{"Could not save the bans: bans.dat: too large"}));
  EXPECT_EQ(std::filesystem::file_size("bans.dat"), static_cast<uintmax_t>(kMaxTextFileBytes) + 1);
}

TEST_F(AdminCommands, BansListsEachBannedAddressOnce) {
  write("bans.dat", "10.0.0.5\r\n\r\n10.0.0.6\r\n10.0.0.5\r\n");
  readBanList(test.server);
  type("ban 1");
  EXPECT_EQ(type("bans"), (Texts{"Banned: 10.0.0.5", "Banned: 10.0.0.6", "Banned: 10.0.0.1"}));
  // Before "ban" in the table, or "bans" would ban slot "s".
  EXPECT_EQ(type("bans 2"), (Texts{"Banned: 10.0.0.5", "Banned: 10.0.0.6", "Banned: 10.0.0.1"}));
  EXPECT_EQ(slot(2).joined, 1);
  // Player 2 has seen only the ban of slot 1, so the "2" in "bans 2" was ignored.
  EXPECT_EQ(to(12), (Texts{"Player 1 has been kicked.", "*discon*1"}));
}

TEST_F(AdminCommands, ExitClosesTheLogWithEverythingWrittenAndAsksTheLoopToEnd) {
  // The log must be open before the command runs, or there would be no file to check after exit.
  test.server.log.open("server.log");
  type("motd Last words");
  type("exit");
  EXPECT_TRUE(test.server.exitRequested);
  EXPECT_FALSE(test.server.log.isOpen());
  // Reading the file after exit shows that nothing was left in a buffer. The text is searched for
  // because each log line has more in front of it.
  EXPECT_NE(read("server.log").find(" :: MOTD changed to Last words\r\n"), std::string::npos);
}

TEST_F(AdminCommands, TheConsoleReaderRunsLinesInOrderAndStopsAtExit) {
  ScriptedInput input;
  input.lines = {"motd first", "currentmap", "exit", "motd after exit"};
  consoleReader(test.server, input);
  // The reader runs all lines without clearing the console, so the texts add up in order; "exit"
  // itself writes none.
  EXPECT_EQ(test.consoleTexts(), (Texts{"MOTD changed to first", "Current map: map"}));
  // Still the first value, so the line after "exit" was not run although it was waiting in the
  // input.
  EXPECT_EQ(toUtf8(test.server.settings.motd), "first");
  EXPECT_TRUE(test.server.exitRequested);
}

}  // namespace
}  // namespace zindle::testing
