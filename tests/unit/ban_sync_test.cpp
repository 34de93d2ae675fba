// The fleet's shared bans against a store in memory: what another server
// puts in the table reaches this one and kicks its players, what this one
// bans or unbans goes to the table, an unban elsewhere lifts this server's
// own ban, a reading older than the operator's last change is not applied,
// and an outage is said once and bridged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "admin/admin_commands.h"
#include "bansync/ban_sync_service.h"
#include "storage/ban_list.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// A gate a thread of the service can be held at until the test opens it.
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    waiting_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = !open_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    waiting_ = false;
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool waiting_ = false;
};

// The table of every server of the fleet, in memory; any thread.
struct SharedTable {
  std::mutex mutex;
  std::vector<FleetBanRow> rows;
  bool up = true;
  std::vector<std::pair<std::string, BanChange>> writes;  // server id, change
  Gate readGate;   // held after a reading was taken, before it is returned
  Gate writeGate;  // held before a write

  void put(FleetBanRow row) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(rows, [&](const FleetBanRow& r) { return r.address == row.address; });
    rows.push_back(std::move(row));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  }
  void remove(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(rows, [&](const FleetBanRow& r) { return r.address == address; });
  }
  bool holds(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(rows.begin(), rows.end(), [&](const FleetBanRow& r) { return r.address == address; });
  }
  void setUp(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    up = value;
  }
};

class MemoryBanStore final : public BanStore {
 public:
  explicit MemoryBanStore(SharedTable& table) : table_(table) {}
  std::string target() const override { return "the test's table"; }
  bool connect(std::string& error) override {
    std::lock_guard<std::mutex> lock(table_.mutex);
    if (!table_.up) error = "it is down";
    return table_.up;
  }
  void disconnect() override {}
  BanWriteOutcome write(const BanChange& change, const std::string& serverId, std::string& error) override {
    table_.writeGate.pass();
    {
      std::lock_guard<std::mutex> lock(table_.mutex);
      if (!table_.up) {
        error = "it is down";
        return BanWriteOutcome::unavailable;
      }
      table_.writes.emplace_back(serverId, change);
    }
    if (change.lifted) {
      table_.remove(change.address);
    } else {
      table_.put({change.address, change.untilUnixMs, serverId + " (" + change.by + ")", change.reason});
    }
    return BanWriteOutcome::written;
  }
  bool readActive(int64_t limit, std::vector<FleetBanRow>& rows, std::string& error) override {
    {
      std::lock_guard<std::mutex> lock(table_.mutex);
      if (!table_.up) {
        error = "it is down";
        return false;
      }
      rows.assign(table_.rows.begin(), table_.rows.begin() + std::min<int64_t>(limit, table_.rows.size()));
    }
    table_.readGate.pass();
    return true;
  }

 private:
  SharedTable& table_;
};

// Slot 1 (connection 11, 10.0.0.1) and slot 2 (connection 12, 10.0.0.2)
// joined on "east", whose bans are shared through the table. The loop's
// passes are the test's publish calls.
struct BanSync : ::testing::Test, InTemporaryDirectory {
  BanSync() {
    test.useOpenMap(20, 20);
    test.join(11, "10.0.0.1");
    test.join(12, "10.0.0.2");
    test.transport.clearSent();
    service = std::make_unique<BanSyncService>(std::make_unique<MemoryBanStore>(table), "east", threadClock, 20);
    service->start(test.server);
  }
  ~BanSync() override {
    table.readGate.open();
    table.writeGate.open();
    service->stop(test.server);
    service->waitForThread(test.server, 5000);
  }
  // Publishes, as after each pass, until the condition holds.
  bool passUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      service->publish(test.server);
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool logged(const std::string& text) { return test.consoleHas(text); }
  void type(const std::string& line) {
    test.server.state.commandLine = fromUtf8(line);
    runAdminCommand(test.server, 0);
  }

  SharedTable table;
  SteadyClock threadClock;
  TestServer test;
  std::unique_ptr<BanSyncService> service;
};

TEST_F(BanSync, ABanInTheTableKicksThePlayersFromItsAddressAndIsListed) {
  ASSERT_TRUE(passUntil([&] { return logged("Fleet bans: 0 address(es) banned in the test's table"); }));
  table.put({"10.0.0.2", 0, "west (console)", "aimbot"});
  ASSERT_TRUE(passUntil([&] { return test.server.slot(2).connection == kNoConnection; }));
  EXPECT_TRUE(logged("Fleet ban: 10.0.0.2 by west (console): aimbot"));
  EXPECT_TRUE(logged("Fleet ban: Player 2 (slot 2, 10.0.0.2) kicked"));
  EXPECT_EQ(utf8(test.messagesTo(11)), (Texts{"Player 2 has been kicked.", "*discon*2"}));
  EXPECT_NE(std::find(test.transport.closed.begin(), test.transport.closed.end(), 12), test.transport.closed.end());
  EXPECT_EQ(test.server.slot(1).joined, 1);
  EXPECT_TRUE(isBanned(test.server, std::string_view("10.0.0.2")));
  // Held in memory only: the ban file is this server's own.
  EXPECT_FALSE(exists("bans.dat"));
}

TEST_F(BanSync, BansAndUnbansMadeHereGoToTheTableAndAnUnbanElsewhereLiftsTheirsHere) {
  type("ban 10.0.0.9 1h spam");
  type("ban 1");
  ASSERT_TRUE(passUntil([&] { return table.holds("10.0.0.9") && table.holds("10.0.0.1"); }));
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    ASSERT_EQ(table.writes.size(), 2u);
    EXPECT_EQ(table.writes[0].first, "east");
    EXPECT_EQ(table.writes[0].second.by, "console");
    EXPECT_EQ(table.writes[0].second.reason, "spam");
    EXPECT_GT(table.writes[0].second.untilUnixMs, unixNowMs());
    EXPECT_EQ(table.writes[1].second.reason, "slot 1 (Player 1)");
    EXPECT_EQ(table.writes[1].second.untilUnixMs, 0);
  }
  type("unban 10.0.0.9");
  ASSERT_TRUE(passUntil([&] { return !table.holds("10.0.0.9"); }));
  // Another server of the fleet lifts the ban of slot 1's address: it goes
  // here too, out of this server's file as well.
  ASSERT_TRUE(passUntil([&] { return test.server.state.bans.fleet.count("10.0.0.1") == 1; }));
  ASSERT_EQ(read("bans.dat"), "10.0.0.1\r\n");
  table.remove("10.0.0.1");
  ASSERT_TRUE(passUntil([&] { return !isBanned(test.server, std::string_view("10.0.0.1")); }));
  EXPECT_TRUE(logged("Fleet unban: 10.0.0.1"));
  EXPECT_EQ(read("bans.dat"), "");
  // Not written back: the table is as the other server left it.
  std::lock_guard<std::mutex> lock(table.mutex);
  EXPECT_EQ(table.writes.size(), 3u);
}

// A reading taken before the operator's unban was in the table still holds
// the address: applied, it would ban it again until the next one.
TEST_F(BanSync, AReadingOlderThanTheLastChangeMadeHereIsNotApplied) {
  table.put({"10.0.0.7", 0, "west (console)", ""});
  ASSERT_TRUE(passUntil([&] { return isBanned(test.server, std::string_view("10.0.0.7")); }));
  const int64_t before = service->readings();
  table.readGate.close();
  table.writeGate.close();
  ASSERT_TRUE(passUntil([&] { return table.readGate.holding(); }));  // a reading holding 10.0.0.7 is taken
  type("unban 10.0.0.7");
  service->publish(test.server);  // the unban is handed over
  EXPECT_FALSE(isBanned(test.server, std::string_view("10.0.0.7")));
  table.readGate.open();
  ASSERT_TRUE(passUntil([&] { return service->readings() > before && table.writeGate.holding(); }));
  service->publish(test.server);
  EXPECT_FALSE(isBanned(test.server, std::string_view("10.0.0.7")));
  table.writeGate.open();
  ASSERT_TRUE(passUntil([&] { return !table.holds("10.0.0.7") && service->readings() > before + 1; }));
  EXPECT_FALSE(isBanned(test.server, std::string_view("10.0.0.7")));
}

// The table is the fleet's, and may hold more than a server keeps in memory.
TEST_F(BanSync, AtMostTheRowLimitOfTheTableIsHeldAndTheLimitIsSaidOnce) {
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (int64_t i = 0; i <= BanSyncService::kRowLimit; ++i) {
      table.rows.push_back({"10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                std::to_string(i % 256),
                            0, "west (console)", ""});
    }
    std::sort(table.rows.begin(), table.rows.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  }
  ASSERT_TRUE(passUntil([&] { return service->readings() >= 3; }));
  EXPECT_EQ(static_cast<int64_t>(test.server.state.bans.fleet.size()), BanSyncService::kRowLimit);
  const Texts lines = test.consoleTexts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Fleet bans: the table holds more than 10000 bans; only the first 10000 by address are in "
                       "effect"),
            1);
}

TEST_F(BanSync, AnOutageIsSaidOnceAndTheBansMadeMeanwhileGoInOnceTheTableIsBack) {
  ASSERT_TRUE(passUntil([&] { return service->readings() > 0; }));
  table.setUp(false);
  type("ban 10.0.0.5");
  ASSERT_TRUE(passUntil([&] {
    return logged("Fleet bans: cannot reach the test's table: it is down; this server's bans hold, and wait to be "
                  "shared");
  }));
  EXPECT_TRUE(isBanned(test.server, std::string_view("10.0.0.5")));
  std::this_thread::sleep_for(1200ms);  // a few tries with back-off
  service->publish(test.server);
  table.setUp(true);
  ASSERT_TRUE(passUntil([&] { return table.holds("10.0.0.5") && logged("Fleet bans: the test's table is back"); }));
  const Texts lines = test.consoleTexts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("Fleet bans: cannot reach", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace zindle::testing
