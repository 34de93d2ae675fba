#include "game/tag_table.h"

#include "game/handlers.h"
#include "referee/claims.h"

namespace zindle {

namespace {

using enum Consumption;
constexpr CostlyRequest none = CostlyRequest::none;

// The order of this table is the order of the tests. No tag is a prefix of
// another, so the order only fixes which handler is tried first. A request
// named in the last column is answered at most once a pass per player
// ("*whois*" once a pass per slot asked about, in its handler). A message
// that claims something has its check in the column after: the referee's
// verdict, run before the handler (referee/claims.h).
constexpr TagEntry kTags[] = {
    {U"*spa*$", fixedChars, 6, handleSpawnRequest, CostlyRequest::spawnPoint},
    {U"*C*", tagAndFields, 1, handleChat},
    {U"*me*", tagAndFields, 1, handleRename, none, checkRename},
    {U"*m*", tagAndFields, 3, handleMove},
    {U"*s*", tagAndFields, 2, handleShotState},
    {U"*SW*", tagAndFields, 1, handleSwitchWeapon},
    {U"*UL*", tagAndFields, 2, handleLocation, none, checkLocation},
    {U"*H*", tagAndFields, 4, handleShot, none, checkShot},
    {U"*U*", throughDollar, 0, handleStateReport, CostlyRequest::stateReport},
    {U"*A*", tagAndFields, 1, handleAim},
    {U"*D*", fixedChars, 4, handleDeadNotice},
    {U"*K*", tagAndFields, 2, handleKillReport, none, checkKillReport},
    {U"*R*", tagAndFields, 1, handleRelayR},
    {U"*X*", tagAndFields, 2, handleRespawn, none, checkRespawn},
    {U"*mgj*", tagAndFields, 1, handleRelayMgj},
    {U"*Q*", tagAndFields, 1, handleHealthPack, none, checkHealthPack},
    {U"*who*", fixedChars, 6, handleStatistics, CostlyRequest::statistics},
    {U"*CP*", fixedChars, 5, handleMapNameRequest, CostlyRequest::mapName},
    {U"*havemap*", fixedChars, 10, handleHaveMap, CostlyRequest::haveMap},
    {U"*sendmap*", fixedChars, 10, handleSendMap, CostlyRequest::sendMap},
    {U"*mapok*", fixedChars, 8, handleMapOk},
    {U"*T*", tagAndFields, 1, handleTeamChange},
    {U"*connected*", fixedChars, 12, handleConnected, CostlyRequest::connected},
    {U"*GF*", fixedChars, 5, handleTakeFlag, none, checkTakeFlag},
    {U"*FD*", fixedChars, 5, handleDropFlag, none, checkDropFlag},
    {U"*HF*", fixedChars, 5, handleFlagHolder, CostlyRequest::flagHolder},
    {U"*FA*", fixedChars, 5, handleCaptureFlag, none, checkCaptureFlag},
    {U"*J*", fixedChars, 4, handleJump, none, checkJump},
    {U"*QD*", fixedChars, 5, handleRelayQD},
    {U"*RO*", tagAndFields, 1, handleObjectPickup, none, checkObjectPickup},
    {U"*P*", tagAndFields, 2, handleRelayP},
    {U"*V*", tagAndFields, 1, handleVText},
    {U"*W*", tagAndFields, 1, handleWValue},
    {U"*UPTIME*", fixedChars, 9, handleUptime, CostlyRequest::uptime},
    {U"*DISCON*", fixedChars, 9, handleLeave},
    {U"*reqhealth*", fixedChars, 12, handleHealthRequest, CostlyRequest::health},
    {U"*bump*", tagAndFields, 1, handleBump},
    {U"*whois*", tagAndFields, 1, handleWhois},
    {U"*WS*", tagAndFields, 1, handleMoveScalar},
};

// The handshake stands outside the rows because its handler edits the remaining text itself, while
// the row handlers receive parsed fields.
constexpr MessageTable kMessages{kTags, handleHandshake};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed elsewhere, and it
// stays valid for the whole run.
std::span<const TagEntry> tagTable() { return kTags; }

// Each call returns the same static object, so a caller may keep the reference.
const MessageTable& messageTable() { return kMessages; }

}  // namespace zindle
