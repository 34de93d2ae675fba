// The handlers of every inbound message, by family. Each file in game/ holds
// one family; tag_table.cpp names them in the protocol's tag table.
#pragma once

#include "protocol/dispatcher.h"

namespace zindle {

// Session (session.cpp). The handshake is the dispatcher's HandshakeHandler.
void handleHandshake(Server& server, RemainingText& remaining);
void handleConnected(Server& server, const MessageFields& fields);
void handleUptime(Server& server, const MessageFields& fields);
void handleLeave(Server& server, const MessageFields& fields);
void handleHealthRequest(Server& server, const MessageFields& fields);

// Chat, names and the remote console (chat.cpp).
void handleChat(Server& server, const MessageFields& fields);
void handleRename(Server& server, const MessageFields& fields);
void handleWhois(Server& server, const MessageFields& fields);

// Map check (map_check.cpp).
void handleMapNameRequest(Server& server, const MessageFields& fields);
void handleHaveMap(Server& server, const MessageFields& fields);
void handleSendMap(Server& server, const MessageFields& fields);
void handleMapOk(Server& server, const MessageFields& fields);

// Movement, spawning and relays (movement.cpp).
void handleSpawnRequest(Server& server, const MessageFields& fields);
void handleMove(Server& server, const MessageFields& fields);
void handleShotState(Server& server, const MessageFields& fields);
void handleSwitchWeapon(Server& server, const MessageFields& fields);
void handleLocation(Server& server, const MessageFields& fields);
void handleStateReport(Server& server, const MessageFields& fields);
void handleAim(Server& server, const MessageFields& fields);
void handleDeadNotice(Server& server, const MessageFields& fields);
void handleRelayR(Server& server, const MessageFields& fields);
void handleRespawn(Server& server, const MessageFields& fields);
void handleRelayMgj(Server& server, const MessageFields& fields);
void handleHealthPack(Server& server, const MessageFields& fields);
void handleJump(Server& server, const MessageFields& fields);
void handleRelayQD(Server& server, const MessageFields& fields);
void handleRelayP(Server& server, const MessageFields& fields);
void handleVText(Server& server, const MessageFields& fields);
void handleWValue(Server& server, const MessageFields& fields);
void handleBump(Server& server, const MessageFields& fields);
void handleMoveScalar(Server& server, const MessageFields& fields);

// Shots, deaths and pick-ups (combat.cpp).
void handleShot(Server& server, const MessageFields& fields);
void handleKillReport(Server& server, const MessageFields& fields);
void handleObjectPickup(Server& server, const MessageFields& fields);

// Capture the flag (flag.cpp).
void handleTakeFlag(Server& server, const MessageFields& fields);
void handleDropFlag(Server& server, const MessageFields& fields);
void handleFlagHolder(Server& server, const MessageFields& fields);
void handleCaptureFlag(Server& server, const MessageFields& fields);

// Scores and teams (scores.cpp).
void handleTeamChange(Server& server, const MessageFields& fields);
void handleStatistics(Server& server, const MessageFields& fields);

}  // namespace zindle
