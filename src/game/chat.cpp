// Chat, renames, name look-ups and the remote console entry.
#include <algorithm>

#include "base/numbers.h"
#include "game/handlers.h"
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

void handleChat(Server& server, const MessageFields& fields) {
  const Text& body = fields[0];
  const int64_t slot = server.state.senderSlot;
  bool broadcast = true;
  bool remote = false;
  Text commandLine;
  if (startsWith(body, U"scon")) {
    // "scon", one separating character, then the password and the command.
    remote = true;
    broadcast = false;
    commandLine = body.substr(std::min<size_t>(body.size(), 5));
    server.state.commandLine = commandLine;
    server.upper.runAdminCommand(server, 1);
  }
  // The password follows "scon": it must never reach the log.
  server.logLine(clippedForLog(server.sender().name) + U" said " + (remote ? Text(U"scon") : clippedForLog(body)));
  if (cheatsForbidden(server) && contains(remote ? commandLine : body, kCheatPhrase)) {
    broadcast = false;
    broadcastTcp(server, kickText(server.sender().name));
    resetSlot(server, slot);
    ++server.counters.kicks;
  }
  if (broadcast) {
    broadcastTcp(server, U"*CM*" + formatInteger(slot) + U"," + server.sender().name + U" - " + body);
  }
}

void handleRename(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  const Text oldName = player.name;
  Text newName = fields[0];
  player.name = newName;
  // The whole name is searched, before it is shortened.
  if (cheatsForbidden(server) && contains(newName, kCheatPhrase)) {
    broadcastUdp(server, kickText(newName));
    resetSlot(server, server.state.senderSlot);
    ++server.counters.kicks;
    return;
  }
  if (newName.size() > kNameLength) newName.resize(kNameLength);
  player.name = newName;
  broadcastTcp(server, U"*smsg*" + oldName + U" is now known as " + newName);
  server.logLine(U"Server: " + oldName + U" is now known As " + newName);
}

void handleWhois(Server& server, const MessageFields& fields) {
  const int64_t slot = parseInteger(fields[0]);
  // A number outside the table names nobody: the answer carries no name.
  const Text name = slot >= 0 && slot <= kMaxPlayerSlots ? server.slot(slot).name : Text();
  sendUdp(server, server.state.senderSlot, U"*say*" + name);
}

}  // namespace zindle
