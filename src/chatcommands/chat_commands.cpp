/*
 * Runs one chat command line from the current sender. runChatCommand splits off the first word and
 * compares it exactly, case included. Ranking questions are packed into a RankRequest for askRank,
 * votes go to callVote and castBallot, and whatever matches no branch is answered with the command
 * list.
 */
#include "chatcommands/chat_commands.h"

#include <algorithm>

#include "base/numbers.h"
#include "chatcommands/votes.h"
#include "net/send.h"

namespace zindle {

namespace {

constexpr int64_t kDefaultTop = 5;

// Only the text is escaped; the stars of the leading tag must stay as they are.
void tellSender(Server& server, TextView text) {
  sendTcp(server, server.state.senderSlot, U"*smsg*" + escapedOperatorText(text));
}

TextView withoutBlanks(TextView text) {
  while (!text.empty() && text.front() == U' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == U' ') text.remove_suffix(1);
  return text;
}

}  // namespace

Text chatCommandList(const Server& server) {
  const ChatCommandSettings& settings = server.chatCommands;
  Text list = U"Commands: /rank [NAME], /top [N], /last";
  if (settings.allows(VoteKind::map)) list += U", /vote map NAME";
  if (settings.allows(VoteKind::next)) list += U", /vote next";
  if (settings.allows(VoteKind::kick)) list += U", /vote kick SLOT [REASON]";
  // The ballot commands are listed once, when at least one kind of vote is allowed.
  if (settings.allows(VoteKind::map) || settings.allows(VoteKind::next) || settings.allows(VoteKind::kick)) {
    list += U", /yes, /no";
  }
  return list + U", /help";
}

void runChatCommand(Server& server, const Text& line, RankQueries* queries) {
  // The command word, up to the first blank; its argument, blanks cut.
  const TextView text(line);
  // Without a blank, find gives npos; cutting it to the size makes the argument empty, where
  // substr(npos) would throw.
  const size_t blank = std::min(text.find(U' '), text.size());
  const TextView word = text.substr(0, blank);
  const TextView argument = withoutBlanks(text.substr(blank));
  if (word == U"/rank") {
    RankRequest request;
    request.question = RankQuestion::rank;
    // The name as the server holds it, which is what the history stores.
    request.name = toUtf8(argument.empty() ? TextView(server.sender().name) : argument);
    askRank(server, queries, std::move(request));
  } else if (word == U"/top") {
    RankRequest request;
    request.question = RankQuestion::top;
    const int64_t count = parseInteger(argument);
    // "/top 0" and negative counts ask for 5; larger ones are capped at kMostTop.
    request.count = count <= 0 ? kDefaultTop : std::min(count, kMostTop);
    askRank(server, queries, std::move(request));
  } else if (word == U"/last" && argument.empty()) {
    RankRequest request;
    request.question = RankQuestion::last;
    askRank(server, queries, std::move(request));
  } else if (word == U"/vote") {
    callVote(server, argument);
  } else if (word == U"/yes" && argument.empty()) {
    castBallot(server, true);
  } else if (word == U"/no" && argument.empty()) {
    castBallot(server, false);
  } else {
    // Also reached by /help, which has no branch of its own, and by /last, /yes or /no with an
    // argument: "/yes please" casts no ballot.
    tellSender(server, chatCommandList(server));
  }
}

}  // namespace zindle
