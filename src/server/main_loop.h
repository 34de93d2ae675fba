// Start-up, the main loop and the end of the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state/server.h"

namespace zindle {

// Start-up up to the line "Server initialized.": defaults, paths, log,
// version check, configuration (with what state.settingOverrides and
// state.portFromCommandLine put over it), map list, bans, first map and
// sockets; a socket that fails is reported with the system's reason. False
// when start-up ended the server (after waiting for Enter where a file was
// missing); the caller then runs teardown. lastStep, when given, runs once
// the game sockets are made, before "Server initialized."; false from it ends
// start-up as well.
bool startUp(Server& server, const std::vector<std::string>& paths, ConsoleInput& console,
             const std::function<bool()>& lastStep = {});

// One pass of the main loop: the per-pass steps, then the network step,
// which handles what waits within its budget. The caller holds stateLock.
void runPass(Server& server);

// Runs a pass every 16 ms by the clock and, between passes, waits on the
// sockets and handles input as it arrives; each step runs under stateLock,
// never the wait. Ends when "exit" or stopRequested (a signal) says so. When
// logReopenRequested answers true the log is flushed and re-opened at once.
// afterPass, when given, runs after each pass, still under stateLock (the
// status snapshot is taken there). A server with nobody on it and nothing
// pending sleeps until input arrives, the loop is woken (Transport::wakeUp)
// or its next timed task is due. exitWhenEmptySeconds above 0: once players
// have come and gone (or the server was allocated), the loop ends after that
// long with nobody. It ends too once the last match has been played
// (state.matchLimit). allocated, when given (under Agones), says whether the
// fleet has allocated the server; the match in play when the server is
// first used, allocated or joined, then starts its clock afresh. Returns
// what ended it.
enum class LoopEnd { exitCommand, stopRequested, nobodyLeft, matchesPlayed };
LoopEnd runMainLoop(Server& server, const std::function<bool()>& stopRequested,
                    const std::function<bool()>& logReopenRequested = {},
                    const std::function<void()>& afterPass = {}, int64_t exitWhenEmptySeconds = 0,
                    const std::function<bool()>& allocated = {});

// Closes every connection, both sockets and the log file.
void teardown(Server& server);

}  // namespace zindle
