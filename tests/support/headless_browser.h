// The live page in Debian's headless Chromium, the way an operator's
// browser shows it.
#pragma once

#include <string>

#include "e2e_harness.h"
#include "png_picture.h"
#include "tool_process.h"

namespace zindle::testing {

// A screenshot (output "--screenshot=PATH") or the document as its script
// left it ("--dump-dom"). The page lays itself out by the window it is shown
// in; a headless window keeps room for the browser's bar (the page would
// see 1000 x 557), so it is shown as in a kiosk, on a screen of that size.
ToolRun browse(const TempDirectory& work, const std::string& url, const std::string& output);

// One page load for both: the screenshot written to png and the document as
// its script left it in the output, in a window of the size given.
ToolRun browseAndDump(const TempDirectory& work, const std::string& url, const std::string& png, int width,
                      int height);

// "#rrggbb" as the page writes its colours.
Rgb colour(const std::string& hex);

}  // namespace zindle::testing
