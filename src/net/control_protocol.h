// The control socket's replies, as the server writes them and zindle-ctl
// reads them. Each line a client sends is one command; the reply is its
// answers, one a line, then a status line, then an empty line:
//
//   kick 9
//   No player slot 9
//   [failed]
//
// The status line is kControlDone when the command did what was asked and
// kControlFailed when the server answered a failure. It comes before the
// empty line, so a client that reads a reply up to the empty line, as
// clients did before there was a status line, still finds its end and only
// shows one line more. No answer line is ever empty or equal to a status
// line: such an answer is sent with a blank before it.
//
// Header only, with nothing but these texts: zindle-ctl is built without the
// server's library.
#pragma once

#include <string_view>

namespace zindle {

inline constexpr std::string_view kControlDone = "[ok]";
inline constexpr std::string_view kControlFailed = "[failed]";

}  // namespace zindle
