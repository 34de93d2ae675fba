// One operator command while it runs, as the files of the commands share it.
#pragma once

#include <vector>

#include "admin/admin_commands.h"

namespace zindle {

// Where a line comes from: it decides where the answers go and whether a
// line that is no command is answered.
enum class CommandSource { console, remote, controlSocket };

// One command being run: the server, where its answers go, what follows the
// command word (the word and the one character after it removed), and
// whether it failed.
struct Command {
  Server& server;
  CommandSource source;
  Text argument;
  std::vector<Text>* answers;  // the control socket's copy of the answers; null for the other sources
  bool failed = false;

  void reply(TextView text) {
    adminReply(server, source == CommandSource::remote ? 1 : 0, text);
    if (answers != nullptr) answers->emplace_back(text);
  }
  // An answer that tells the operator the command did not do what was asked.
  void refuse(TextView text) {
    reply(text);
    failed = true;
  }
};

}  // namespace zindle
