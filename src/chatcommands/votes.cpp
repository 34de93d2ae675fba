/*
 * Runs one vote at a time, from its call to its outcome, in server.vote. callVote builds the vote
 * in a local VoteState and stores it only when nothing refuses it; castBallot overwrites the
 * sender's ballot there, and voteTick recounts and decides. Ballots are indexed by slot but carry
 * the connection and connect time of the player who cast them, so countVote can leave out those of
 * players who have gone. A vote decided in voteTick is copied, cleared by endVote, and only then
 * acted on by runPassed.
 */
#include "chatcommands/votes.h"

#include <algorithm>

#include "admin/kick_and_ban.h"
#include "base/numbers.h"
#include "game/map_rotation.h"
#include "net/send.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/map_files.h"

namespace zindle {

namespace {

void tellSender(Server& server, TextView text) {
  // The prefix is joined on after the escaping, so only the text itself is escaped.
  sendTcp(server, server.state.senderSlot, U"*smsg*" + escapedOperatorText(text));
}

void tellEveryone(Server& server, TextView text) { broadcastTcp(server, U"*smsg*" + escapedOperatorText(text)); }

// The address of a slot's TCP connection: a datagram's source could be
// forged, a connection's cannot.
std::string addressOf(Server& server, int64_t slot) {
  return server.transport.peerAddress(server.slot(slot).tcpConnection);
}

// Words are cut at blanks; what follows the first is left in rest.
Text firstWord(TextView text, TextView& rest) {
  while (!text.empty() && text.front() == U' ') text.remove_prefix(1);
  // Without a blank, find returns npos; the minimum turns that into the full length, so the word
  // is everything and rest is empty.
  const size_t blank = std::min(text.find(U' '), text.size());
  const Text word(text.substr(0, blank));
  // "kick 3  bad language " gives "kick" and leaves "3  bad language": blanks at the ends go,
  // those inside stay. rest is a view into the caller's text and must not outlive it, while the
  // word is a copy.
  rest = text.substr(blank);
  while (!rest.empty() && rest.front() == U' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == U' ') rest.remove_suffix(1);
  return word;
}

// A choice of 0 means no ballot. The connection and connect time are compared so that a newcomer
// in a slot does not inherit the ballot of the player before.
bool ballotCounts(Server& server, int64_t slot) {
  const Ballot& ballot = server.vote.ballots[static_cast<size_t>(slot)];
  const PlayerSlot& player = server.slot(slot);
  return ballot.choice != 0 && player.joined == 1 && ballot.connection == player.tcpConnection &&
         ballot.connectTime == player.connectTime;
}

// Overwrites the slot's ballot, so a change of mind replaces the earlier choice and never adds a
// second one.
void recordBallot(Server& server, int64_t slot, int32_t choice) {
  const PlayerSlot& player = server.slot(slot);
  server.vote.ballots[static_cast<size_t>(slot)] = {choice, player.tcpConnection, player.connectTime};
}

Text countText(const VoteCount& count) {
  return formatInteger(count.yes) + U" yes, " + formatInteger(count.no) + U" no";
}

// The operator's log: who voted how many and of how many players.
Text countForLog(const VoteCount& count) {
  return countText(count) + U", " + formatInteger(count.needed) + U" yes needed of " + formatInteger(count.joined) +
         U" players";
}

bool isMapOfTheList(const Server& server, const Text& name) {
  // The list is counted from 1, and mapCount is itself a valid entry. The name must match exactly,
  // upper and lower case included.
  for (int64_t entry = 1; entry <= server.state.mapCount; ++entry) {
    if (server.state.mapList[static_cast<size_t>(entry)] == name) return true;
  }
  return false;
}

Text mapListText(const Server& server) {
  Text names;
  for (int64_t entry = 1; entry <= server.state.mapCount; ++entry) {
    names += (entry > 1 ? U", " : U"") + server.state.mapList[static_cast<size_t>(entry)];
  }
  return clippedForLog(names);
}

// What a kind of vote is called when it is off.
TextView kindName(VoteKind kind) {
  switch (kind) {
    case VoteKind::map:
      return U"Map votes";
    case VoteKind::next:
      return U"Next map votes";
    case VoteKind::kick:
      return U"Kick votes";
  }
  return U"Votes";
}

// Fills in what a kick vote is about; false, with the caller answered,
// when it may not be called.
bool prepareKick(Server& server, VoteState& vote, TextView arguments) {
  const int64_t caller = server.state.senderSlot;
  TextView reason;
  const Text slotText = firstWord(arguments, reason);
  const int64_t target = parseInteger(slotText);
  if (slotText.empty()) {
    tellSender(server, U"Usage: /vote kick SLOT [REASON]");
    return false;
  }
  if (!server.isPlayerSlot(target) || server.slot(target).joined != 1) {
    tellSender(server, U"No player in slot " + clippedForLog(slotText));
    return false;
  }
  if (target == caller) {
    tellSender(server, U"You cannot call a vote to kick yourself");
    return false;
  }
  // Brings joinedCount up to date before it is compared with the minimum.
  countJoinedPlayers(server);
  if (server.state.joinedCount < kKickVoteMinPlayers) {
    tellSender(server, U"A kick vote needs at least " + formatInteger(kKickVoteMinPlayers) + U" players");
    return false;
  }
  const std::string address = addressOf(server, target);
  // The ban takes the address: the caller's own would go with it.
  if (!address.empty() && address == addressOf(server, caller)) {
    tellSender(server, U"You cannot call a vote to kick a player from your own address");
    return false;
  }
  if (server.defences.operatorAddresses.count(address) != 0) {
    tellSender(server, U"That player cannot be vote-kicked");
    return false;
  }
  // Filled in only after every check, so a refused call leaves vote without a target. The address
  // is kept with the slot because the slot may be empty or hold someone else when the vote ends.
  vote.targetSlot = target;
  vote.targetName = server.slot(target).name;
  vote.targetAddress = address;
  vote.reason = clippedForLog(withoutControlCharacters(Text(reason)));
  vote.subject = U"kick " + clippedForLog(vote.targetName) + U" (slot " + formatInteger(target) + U")" +
                 (vote.reason.empty() ? Text() : U": " + vote.reason);
  return true;
}

// The texts are sent and logged before the reset, which also drops all the ballots. Whoever needs
// the vote afterwards must copy it first, as voteTick and cancelVote do.
void endVote(Server& server, TextView said, TextView logged) {
  tellEveryone(server, said);
  server.logLine(logged);
  server.vote = VoteState{};
}

// A passed kick: the player kicked and its address banned for the
// setting's time, as the operator's "ban ADDRESS DURATION" does it.
void runKick(Server& server, const VoteState& vote) {
  const int64_t banMs = server.chatCommands.kickBanMs;
  if (banMs > 0 && !vote.targetAddress.empty()) {
    // A failure to save is logged and does not stop the kick: the loop below runs either way.
    const std::string failure =
        banAddress(server, vote.targetAddress, banMs, {"vote", toUtf8(vote.subject)});
    if (!failure.empty()) server.logLine(U"Could not save the ban: " + fromUtf8(failure));
    for (const KickedPlayer& kicked : kickBannedPlayers(server)) {
      // The setting is in milliseconds: 1800000 is logged as 30 minutes.
      server.logLine(clippedForLog(kicked.name) + U" (slot " + formatInteger(kicked.slot) + U", " +
                     fromUtf8(kicked.address) + U") kicked and banned by vote for " + formatInteger(banMs / 60000) +
                     U" minutes");
    }
    return;
  }
  // No ban: the player, if still the same, kicked as "kick" does it.
  const PlayerSlot& player = server.slot(vote.targetSlot);
  if (player.joined != 1 || addressOf(server, vote.targetSlot) != vote.targetAddress) return;
  // player refers to the slot itself, so its name is announced and logged before resetSlot frees
  // the slot.
  broadcastTcp(server, escapedOperatorText(player.name) + U" has been kicked.");
  broadcastTcp(server, U"*discon*" + formatInteger(vote.targetSlot));
  server.logLine(clippedForLog(player.name) + U" kicked by vote");
  resetSlot(server, vote.targetSlot);
  ++server.counters.kicks;
}

// What a passed vote does; the vote is over before, so that the change-over
// it may start finds none in progress.
void runPassed(Server& server, const VoteState& vote) {
  switch (vote.kind) {
    case VoteKind::map: {
      LoadedMap map;
      // Read only now, since the file may have changed since the call. If it cannot be used,
      // everyone is told why and the current map stays.
      const MapUsability usability = readMap(vote.mapName, map);
      if (usability != MapUsability::usable) {
        const Text why = couldNotLoadMap(vote.mapName, usability);
        tellEveryone(server, why);
        server.logLine(why);
        return;
      }
      changeOver(server, std::move(map));
      return;
    }
    case VoteKind::next:
      changeMap(server);
      return;
    case VoteKind::kick:
      runKick(server, vote);
      return;
  }
}

}  // namespace

// The yes votes needed are a share of all joined players, not of those who voted: 5 players at 50
// percent give (250 + 99) / 100 = 3. The minimum of one matters for a setting of 0 percent or an
// empty server. The result is also written into server.vote, so that the stored figures match the
// count returned.
VoteCount countVote(Server& server) {
  VoteCount count;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (server.slot(slot).joined != 1) continue;
    ++count.joined;
    if (!ballotCounts(server, slot)) continue;
    ++(server.vote.ballots[static_cast<size_t>(slot)].choice > 0 ? count.yes : count.no);
  }
  // Rounded up; always at least one.
  count.needed = std::max<int64_t>(1, (count.joined * server.chatCommands.minYesPercent + 99) / 100);
  VoteState& vote = server.vote;
  vote.yes = count.yes;
  vote.no = count.no;
  vote.needed = count.needed;
  vote.joined = count.joined;
  return count;
}

void callVote(Server& server, TextView arguments) {
  const int64_t caller = server.state.senderSlot;
  const ChatCommandSettings& settings = server.chatCommands;
  TextView rest;
  const Text word = firstWord(arguments, rest);
  VoteState vote;
  if (word == U"map") {
    vote.kind = VoteKind::map;
  } else if (word == U"next") {
    vote.kind = VoteKind::next;
  } else if (word == U"kick") {
    vote.kind = VoteKind::kick;
  } else {
    tellSender(server, U"Usage: /vote map NAME, /vote next, /vote kick SLOT [REASON]");
    return;
  }
  // Checked before the running vote and the cooldown, so a kind that is off is reported as such in
  // any case.
  if (!settings.allows(vote.kind)) {
    tellSender(server, Text(kindName(vote.kind)) + U" are off on this server");
    return;
  }
  VoteState& running = server.vote;
  if (running.active) {
    tellSender(server, U"A vote is in progress already: " + running.subject);
    return;
  }
  const int64_t now = server.elapsedMs();
  const std::string callerAddress = addressOf(server, caller);
  VoteCall& call = server.voteCalls[static_cast<size_t>(caller)];
  const PlayerSlot& player = server.slot(caller);
  // The last call belongs to the player, not the slot: a newcomer in the same slot has another
  // connection or connect time and need not wait.
  if (call.connection == player.tcpConnection && call.connectTime == player.connectTime &&
      now - call.atMs < settings.callerCooldownMs) {
    // Rounded up, so that a wait still running never shows as 0 s: with 1500 ms left, (1500 + 999)
    // / 1000 gives 2.
    const int64_t waitS = (call.atMs + settings.callerCooldownMs - now + 999) / 1000;
    tellSender(server, U"You can call another vote in " + formatInteger(waitS) + U" s");
    return;
  }
  switch (vote.kind) {
    case VoteKind::map: {
      const Text name(rest);
      if (name.empty()) {
        tellSender(server, U"Usage: /vote map NAME");
        return;
      }
      // Matched against the list before the name goes any further, so that a vote can only load a
      // map the operator has listed.
      if (!isMapOfTheList(server, name)) {
        tellSender(server, clippedForLog(name) + U" is not a map of the list: " + mapListText(server));
        return;
      }
      vote.mapName = name;
      vote.subject = U"change the map to " + name;
      break;
    }
    case VoteKind::next: {
      const RotationOutlook outlook = rotationOutlook(server);
      // A vote that could change nothing is refused. When the map rotates but the next name is
      // empty, the subject simply leaves it out.
      if (!outlook.rotates) {
        tellSender(server, U"There is no next map: the list has one map");
        return;
      }
      vote.subject = U"change to the next map" + (outlook.nextMap.empty() ? Text() : U", " + outlook.nextMap);
      break;
    }
    case VoteKind::kick:
      if (!prepareKick(server, vote, rest)) return;
      break;
  }
  vote.active = true;
  vote.callerSlot = caller;
  vote.callerName = server.slot(caller).name;
  vote.startedAtMs = now;
  vote.endsAtMs = now + settings.voteDurationMs;
  // The cooldown starts here, past every refusal, so a mistyped or refused call costs the player
  // no waiting time.
  call = {player.tcpConnection, player.connectTime, now};
  // Replaces the old state with its ballots, so the caller's yes must be recorded after this and
  // not before. The local vote is moved from; what follows reads running.
  running = std::move(vote);
  recordBallot(server, caller, 1);
  countVote(server);
  const Text callerName = clippedForLog(running.callerName);
  tellEveryone(server, callerName + U" called a vote: " + running.subject + U". Say /yes or /no within " +
                           formatInteger(settings.voteDurationMs / 1000) + U" s");
  server.logLine(U"Vote called by " + callerName + U" (slot " + formatInteger(caller) + U", " +
                 fromUtf8(callerAddress) + U"): " + running.subject);
}

void castBallot(Server& server, bool yes) {
  if (!server.vote.active) {
    tellSender(server, U"No vote is in progress");
    return;
  }
  // 1 is yes and -1 is no, since 0 stands for no ballot. The recount comes after the recording, so
  // the sender's answer includes this ballot.
  recordBallot(server, server.state.senderSlot, yes ? 1 : -1);
  const VoteCount count = countVote(server);
  tellSender(server, Text(yes ? U"You voted yes: " : U"You voted no: ") + countText(count));
}

void voteTick(Server& server) {
  if (!server.vote.active) return;
  // zindle.conf read again (SIGHUP) without this kind of vote: nobody could
  // answer it any more, and the operator meant none to pass.
  if (!server.chatCommands.enabled || !server.chatCommands.allows(server.vote.kind)) {
    // Copied, because endVote clears the vote the subject belongs to.
    const Text subject = server.vote.subject;
    endVote(server, U"Vote cancelled by the server owner: " + subject,
            U"Vote cancelled, the settings have it off: " + subject);
    return;
  }
  // Counted afresh on each call, as players who join or leave change both the ballots that count
  // and the number needed.
  const VoteCount count = countVote(server);
  // There is nobody to tell, so this goes to the log alone.
  if (count.joined == 0) {
    server.logLine(U"Vote ended, nobody is left: " + server.vote.subject);
    server.vote = VoteState{};
    return;
  }
  // Joined players without a ballot that counts. An early pass must hold if all of them say no: of
  // 10 players with 5 needed, 6 yes and 1 no leave 3, and 6 is more than 4. An early failure must
  // hold if all say yes: 1 yes and 5 no leave 4, and 5 to 5 does not pass.
  const int64_t missing = count.joined - count.yes - count.no;
  const auto passes = [&](int64_t yes, int64_t no) { return yes > no && yes >= count.needed; };
  const bool certainPass = count.yes >= count.needed && count.yes > count.no + missing;
  const bool certainFail = !passes(count.yes + missing, count.no);
  const bool timeUp = server.elapsedMs() >= server.vote.endsAtMs;
  if (!certainPass && !certainFail && !timeUp) return;
  const VoteState vote = server.vote;
  // At the end of its time, silence weighs against the vote: 4 yes and 0 no of 10 players fail
  // when 5 are needed. A tie fails too.
  if (passes(count.yes, count.no)) {
    // A player may have used the remote console since the call.
    if (vote.kind == VoteKind::kick && server.defences.operatorAddresses.count(vote.targetAddress) != 0) {
      endVote(server, U"Vote failed: " + vote.subject + U" (an operator cannot be vote-kicked)",
              U"Vote failed, the target is an operator: " + vote.subject);
      return;
    }
    endVote(server, U"Vote passed: " + vote.subject + U" (" + countText(count) + U")",
            U"Vote passed: " + vote.subject + U" (" + countForLog(count) + U")");
    // Acts on the copy, as server.vote is already empty here.
    runPassed(server, vote);
  } else {
    endVote(server, U"Vote failed: " + vote.subject + U" (" + countText(count) + U")",
            U"Vote failed: " + vote.subject + U" (" + countForLog(count) + U")");
  }
}

// Nothing the vote was about is carried out, and the caller's cooldown stays as it was.
Text cancelVote(Server& server) {
  if (!server.vote.active) return Text();
  const Text subject = server.vote.subject;
  endVote(server, U"Vote cancelled by the server owner: " + subject, U"Vote cancelled by the operator: " + subject);
  return subject;
}

}  // namespace zindle
