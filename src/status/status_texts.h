// The texts the status server answers with, made from one snapshot outside
// any lock: the metrics in the Prometheus text format, the status query as
// JSON, and the map's free cells for the page.
#pragma once

#include <string>

#include "status/process_figures.h"
#include "status/status_snapshot.h"

namespace zindle {

// ageMs: the time since the snapshot was taken, added to the durations it
// holds (uptime, connection times, the feed's ages; taken off the time left
// before a rotation).
std::string metricsText(const StatusSnapshot& snapshot, int64_t ageMs = 0);

// The family of zindle_main_loop_behind_seconds: how far the main loop is
// past the moment it said it would next look at its work. Measured when the
// metrics are asked for, not from a snapshot, since a stuck loop publishes
// none.
std::string loopBehindText(double seconds);

// The standard process_* families of the figures that could be read.
std::string processMetricsText(const ProcessFigures& figures);

// Never an address, never the password: names, scores, positions, the
// game's state and the feed of the last kills, chat lines and captures only.
std::string statusJson(const StatusSnapshot& snapshot, int64_t ageMs = 0);

// {"generation":G,"columns":C,"rows":R,"cells":"HEX"}: each row is
// ceil(C / 4) hex digits, the highest bit of a digit the leftmost cell, a set
// bit a free cell.
std::string mapJson(const MapStatus& map);

// A JSON string (quotes included) of the text, in UTF-8; "<", ">" and "&"
// are escaped as well, so that it can stand inside a page's script.
std::string jsonString(TextView text);

// A value of a Prometheus label, in UTF-8 with \, " and line ends escaped.
std::string labelValue(TextView text);

}  // namespace zindle
