// Chat, renames, name look-ups and the remote console entry.
#include <algorithm>

#include "base/numbers.h"
#include "game/handlers.h"
#include "game/player_limits.h"
#include "net/send.h"
#include "state/player_table.h"

namespace zindle {

namespace {

constexpr TextView kCheatPhrase = U"brisk lamp";
constexpr size_t kNameLength = 20;

bool cheatsForbidden(const Server& server) { return server.settings.cheats == 0; }

Text kickText(const Text& name) {
  return U"*smsg*" + name + U" Tried To use brisk lamp ... But got kicked For it. No cheats on this server!";
}

}  // namespace

// The chat limit (player_limits.h) drops an ordinary line over the
// allowance whole: not shown, not logged. Two kinds of line are never
// dropped by it:
// - a line with the cheat phrase always gets its speaker kicked: were it
//   dropped, a cheater could fill the allowance first and then use the
//   phrase unseen. The kick ends the player's stay, so it cannot be repeated
//   without joining again.
// - a "scon" line is the remote console's, not chat: it always reaches the
//   interpreter, so the operator's commands run and every guess meets the
//   console's own lock-out. Only its "said scon" echo in the log draws on
//   the allowance, so that a locked-out guesser cannot fill the log with it;
//   the console logs every command it runs and every bad password itself.
//
// With the chat commands on (zindle.conf), a line that begins with "/" is
// the server's: answered to the speaker alone, never shown to the others,
// and drawing on the chat allowance like a line of chat, so that commands
// are no way around it. One with the cheat phrase is still the phrase.
void handleChat(Server& server, const MessageFields& fields) {
  const Text& body = fields[0];
  const int64_t slot = server.state.senderSlot;
  const bool remote = startsWith(body, U"scon");
  // "scon", one separating character, then the password and the command.
  const Text commandLine = remote ? body.substr(std::min<size_t>(body.size(), 5)) : Text();
  const bool cheating = cheatsForbidden(server) && contains(remote ? commandLine : body, kCheatPhrase);
  if (!cheating && !remote && startsWith(body, U"/") && server.chatCommands.enabled && server.upper.runChatCommand) {
    if (!admitPlayerLine(server)) return;
    logPlayerLine(server, slot, U"Chat command by " + clippedForLog(server.sender().name) + U": " + clippedForLog(body));
    server.upper.runChatCommand(server, body);
    return;
  }
  const bool logged = cheating || admitPlayerLine(server);
  if (!remote && !logged) return;
  if (remote) {
    server.state.commandLine = commandLine;
    server.upper.runAdminCommand(server, 1);
  }
  // The password follows "scon": it must never reach the log.
  if (logged) {
    logPlayerLine(server, slot,
                  clippedForLog(server.sender().name) + U" said " + (remote ? Text(U"scon") : clippedForLog(body)));
  }
  if (cheating) {
    broadcastTcp(server, kickText(server.sender().name));
    resetSlot(server, slot);
    ++server.counters.kicks;
  } else if (!remote) {
    broadcastTcp(server, U"*CM*" + formatInteger(slot) + U"," + server.sender().name + U" - " + body);
    server.journal.noteChat(server.elapsedMs(), slot, server.sender().name, body);
  }
}

void handleRename(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  const Text oldName = player.name;
  Text newName = fields[0];
  // The whole name is searched, before it is shortened. Like a chat line, a
  // name with the cheat phrase kicks whatever the allowance.
  const bool cheating = cheatsForbidden(server) && contains(newName, kCheatPhrase);
  // Announced to everyone and logged, like a chat line; dropped, the old name stays.
  if (!cheating && !admitPlayerLine(server)) return;
  player.name = newName;
  if (cheating) {
    broadcastUdp(server, kickText(newName));
    resetSlot(server, server.state.senderSlot);
    ++server.counters.kicks;
    return;
  }
  if (newName.size() > kNameLength) newName.resize(kNameLength);
  player.name = newName;
  broadcastTcp(server, U"*smsg*" + oldName + U" is now known as " + newName);
  logPlayerLine(server, server.state.senderSlot,
                U"Server: " + clippedForLog(oldName) + U" is now known As " + clippedForLog(newName));
}

void handleWhois(Server& server, const MessageFields& fields) {
  const int64_t slot = parseInteger(fields[0]);
  if (!firstWhoisInPass(server, slot)) return;
  // A number outside the table names nobody: the answer carries no name.
  const Text name = slot >= 0 && slot <= kMaxPlayerSlots ? server.slot(slot).name : Text();
  sendUdp(server, server.state.senderSlot, U"*say*" + name);
}

}  // namespace zindle
