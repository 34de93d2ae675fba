#include <csignal>
#include <gtest/gtest.h>

#include "core/command_line.h"
#include "e2e_harness.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

TEST(SessionEndToEnd, TwoClientsJoinAndTheFirstIsAnnouncedToTheSecond) {
  RunningServer server;
  TestClient first(server.port);
  TestClient second(server.port);
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(first.join(kDefaultVersionToken), 1);
  EXPECT_EQ(second.join(kDefaultVersionToken), 2);
  EXPECT_TRUE(first.waitForTcp("*connect*2"));
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(), 0);
}

}  // namespace
}  // namespace zindle::testing
