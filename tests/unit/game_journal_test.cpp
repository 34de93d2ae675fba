#include <gtest/gtest.h>

#include "base/numbers.h"
#include "state/game_journal.h"
#include "state/defences.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

TEST(GameJournal, NumbersEntriesFromOneAndKeepsTheLastRingFull) {
  GameJournal journal;
  EXPECT_EQ(journal.lastNumber(), 0);
  EXPECT_EQ(journal.entry(0), nullptr);
  EXPECT_EQ(journal.entry(1), nullptr);
  const int64_t total = GameJournal::kKept + 6;
  for (int64_t i = 1; i <= total; ++i) journal.noteChat(i * 10, 3, U"Ann", U"line " + formatInteger(i));
  EXPECT_EQ(journal.lastNumber(), total);
  // The oldest six are gone; a reader asking for them learns so.
  EXPECT_EQ(journal.entry(6), nullptr);
  EXPECT_EQ(journal.entry(total + 1), nullptr);
  for (int64_t number : {int64_t{7}, total}) {
    const JournalEntry* entry = journal.entry(number);
    ASSERT_NE(entry, nullptr) << number;
    EXPECT_EQ(entry->number, number);
    EXPECT_EQ(entry->time, number * 10);
    EXPECT_EQ(entry->kind, JournalKind::chat);
    EXPECT_EQ(entry->text, U"line " + formatInteger(number));
  }
  // A line as long as a read is kept as the log quotes it.
  journal.noteChat(0, 1, U"Bob", Text(4000, U'x'));
  EXPECT_EQ(journal.entry(total + 1)->text, Text(kLoggedClientTextLength, U'x') + U"...");
}

TEST(GameJournal, AReaderIsNeverOverrunAndWhatItTookIsLetGo) {
  GameJournal journal;
  const GameJournal::ReaderId reader = journal.addReader();
  journal.noteJoin(1, 2, U"Ann");
  // A flood of ten rings' worth between two reads: the join that came before
  // it and every entry of it stay there for the reader.
  const int64_t flood = GameJournal::kKept * 10;
  for (int64_t i = 0; i < flood; ++i) journal.noteCapture(2, 3, U"Bob", 1, U"Red");
  journal.notePlayer(3, JournalKind::leave, 2, U"Ann", 0, 1, 0, 0);
  ASSERT_NE(journal.entry(1), nullptr);
  EXPECT_EQ(journal.entry(1)->kind, JournalKind::join);
  EXPECT_EQ(journal.entry(flood + 2)->kind, JournalKind::leave);
  EXPECT_EQ(journal.heldEntries(), static_cast<size_t>(flood + 2));
  // Read half: the older half is let go, the rest still held.
  journal.markRead(reader, flood / 2);
  EXPECT_EQ(journal.entry(flood / 2), nullptr);
  ASSERT_NE(journal.entry(flood / 2 + 1), nullptr);
  // Read through: what stays is the last kKept, as without a reader.
  journal.markRead(reader, journal.lastNumber());
  EXPECT_EQ(journal.heldEntries(), static_cast<size_t>(GameJournal::kKept));
  // A second, slower reader holds for itself alone.
  const GameJournal::ReaderId slow = journal.addReader();
  for (int64_t i = 0; i < flood; ++i) journal.noteChat(4, 3, U"Bob", U"x");
  journal.markRead(reader, journal.lastNumber());
  EXPECT_EQ(journal.heldEntries(), static_cast<size_t>(flood));
  journal.markRead(slow, journal.lastNumber());
  EXPECT_EQ(journal.heldEntries(), static_cast<size_t>(GameJournal::kKept));
}

// Slots 1 and 2 joined; the password is "secret".
struct Talk {
  Talk() {
    test.useOpenMap(20, 20);
    test.server.settings.password = U"secret";
    test.join(11);
    test.join(12);
  }
  TestServer test;
};

TEST(GameJournal, KeepsTheChatLinesThePlayersWereShownAndNoOther) {
  const std::string burst = [] {
    std::string lines;
    for (int64_t i = 1; i <= kPlayerLineBurst + 3; ++i) lines += "*C*line " + std::to_string(i) + "$";
    return lines;
  }();
  const struct {
    const char* name;
    std::string sent;
    int64_t journaled;
    Text lastText;
  } cases[] = {
      {"a line", "*C*hello <b>all</b>$", 1, U"hello <b>all</b>"},
      {"the remote console, whose line holds the password", "*C*scon secret who$", 0, U""},
      {"a wrong password", "*C*scon guess who$", 0, U""},
      {"the cheat phrase, which kicks instead", "*C*brisk lamp$", 0, U""},
      {"lines over the chat limit, dropped", burst, kPlayerLineBurst, U"line " + formatInteger(kPlayerLineBurst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Talk talk;
    talk.test.clock.set(7000);
    talk.test.send(12, c.sent);
    const GameJournal& journal = talk.test.server.journal;
    // The joins (and a kick's leave) are journalled too, for the history.
    int64_t chatLines = 0;
    const JournalEntry* lastChat = nullptr;
    for (int64_t number = 1; number <= journal.lastNumber(); ++number) {
      if (journal.entry(number)->kind != JournalKind::chat) continue;
      ++chatLines;
      lastChat = journal.entry(number);
    }
    ASSERT_EQ(chatLines, c.journaled);
    if (c.journaled == 0) continue;
    const JournalEntry& last = *lastChat;
    EXPECT_EQ(last.kind, JournalKind::chat);
    EXPECT_EQ(last.time, 7000);
    EXPECT_EQ(last.slot, 2);
    EXPECT_EQ(last.name, U"Player 2");
    EXPECT_EQ(last.text, c.lastText);
  }
}

}  // namespace
}  // namespace zindle::testing
