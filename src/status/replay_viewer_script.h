// The live page's replay mode, a part of its script: the list of the replays
// from /replays.json, and one replay watched from /replays/NAME/events on the
// live page's map, with a timeline, play and pause, speeds and a jump to a
// player's next death. It uses the live page's functions (el, player,
// makePicture, drawBoard, ...) and is put in the page after them.
#pragma once

#include <string_view>

namespace zindle {

std::string_view replayViewerScript();

}  // namespace zindle
