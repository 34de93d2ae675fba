/*
 * Plays a separate server process through test clients over TCP and checks what each client is
 * sent, from join numbers and announcements to the order of replies.
 */
#include <csignal>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "server/command_line.h"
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

TEST(SessionEndToEnd, TheHandshakeDropsWhatFollowsAndLaterRequestsAreAnsweredInOrder) {
  RunningServer server;
  TestClient client(server.port);
  // Both messages leave in one send. If the request behind the handshake were answered after
  // *gamemode*, the exact comparison below would see an extra *say*100.
  client.sendTcp("*VC*" + std::string(kDefaultVersionToken) + "$*reqhealth*$");
  EXPECT_TRUE(client.waitForTcp("*gamemode*"));
  client.sendTcp("*UPTIME*$*reqhealth*$");
  EXPECT_EQ(client.drainTcp(300ms),
            (std::vector<std::string>{
                "*smsg*You, Player 1, have been connected for 0 Minutes. The server has been up for 0 minutes",
                "*say*100"}));
}

}  // namespace
}  // namespace zindle::testing
