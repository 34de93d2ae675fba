#include "base/descriptor_shortage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "server/main_loop.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

TEST(DescriptorShortage, OnlyNoFreeDescriptorCounts) {
  DescriptorShortage shortage;
  for (int error : {EAGAIN, ENOMEM, ENOBUFS, ECONNABORTED, EACCES}) {
    EXPECT_FALSE(shortage.noteIfShortage(error)) << error;
  }
  EXPECT_FALSE(shortage.reportDue(0));
  EXPECT_TRUE(shortage.noteIfShortage(EMFILE));
  EXPECT_TRUE(shortage.reportDue(0));
  EXPECT_TRUE(shortage.noteIfShortage(ENFILE));
  EXPECT_TRUE(shortage.reportDue(DescriptorShortage::kReportPeriodMs));
}

TEST(DescriptorShortage, IsReportedOnceAMinuteWhileItIsMet) {
  // Each row: the clock, whether a shortage was met since the last look,
  // whether the line is due.
  struct Look {
    int64_t nowMs;
    bool met;
    bool due;
  } looks[] = {
      {5000, false, false},   // nothing met
      {5016, true, true},     // the first is said at once
      {5032, true, false},    // then not again within the minute
      {40000, true, false},
      {65015, true, false},   // a millisecond short of the minute
      {65016, true, true},    // met again once the minute is over
      {70000, false, false},  // over: nothing more is said
      {200000, false, false},
      {200016, true, true},   // met again much later: said at once
  };
  DescriptorShortage shortage;
  for (const Look& look : looks) {
    if (look.met) shortage.note();
    EXPECT_EQ(shortage.reportDue(look.nowMs), look.due) << look.nowMs;
  }
}

TEST(DescriptorShortage, IsNotedFromAnyThread) {
  DescriptorShortage shortage;
  std::thread([&shortage] { shortage.note(); }).join();
  EXPECT_TRUE(shortage.reportDue(0));
  EXPECT_FALSE(shortage.reportDue(1));
}

TEST(RunPass, SaysOutOfFileDescriptorsOnceAMinuteWhileTheyRunShort) {
  TestServer t;
  Server& s = t.server;
  const auto said = [&t] {
    const std::vector<std::string> console = t.consoleTexts();
    return std::count(console.begin(), console.end(), "Out of file descriptors");
  };
  s.descriptorShortage.note();
  t.clock.set(100);
  runPass(s);
  EXPECT_EQ(said(), 1);
  for (int64_t now : {116, 30000, 60099}) {
    s.descriptorShortage.note();
    t.clock.set(now);
    runPass(s);
  }
  EXPECT_EQ(said(), 1);
  s.descriptorShortage.note();
  t.clock.set(60100);
  runPass(s);
  EXPECT_EQ(said(), 2);
}

}  // namespace
}  // namespace zindle::testing
