// The players' chat commands: a chat line that begins with "/" is the
// server's when zindle.conf turns them on (chat_commands = on). Each is
// answered to its sender alone with "*smsg*" lines; the chat handler has
// logged it and drawn it from the player's chat allowance already. An
// unknown command is answered with the list.
//   /help                      the commands
//   /rank [NAME]               a player's totals and place (the history's)
//   /top [N]                   the best N by kills, at most 10 (5)
//   /last                      the last match's winner and scores
//   /vote map NAME | next | kick SLOT [REASON], /yes, /no   (votes.h)
#pragma once

#include "chatcommands/rank_queries.h"
#include "state/server.h"

namespace zindle {

// One line from senderSlot, "/" included. queries: the history's, null
// when it is off.
void runChatCommand(Server& server, const Text& line, RankQueries* queries);

// The commands this server takes, as /help says them.
Text chatCommandList(const Server& server);

}  // namespace zindle
