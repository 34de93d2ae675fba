// The summary of a replay for a person: the match, who played, the scores at
// the end and the kills minute by minute.
#pragma once

#include <string>

#include "replay/replay_reader.h"

namespace zindle::replay_tool {

// The summary's text, one fact a line. Names from the file are shown with
// their control characters as "?", so a file cannot drive the terminal.
std::string summaryText(const replay::ReplayFile& file);

}  // namespace zindle::replay_tool
