#include "server/check_files.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include "net/control_socket.h"
#include "net/posix_transport.h"
#include "server/port_failure.h"
#include "server/status_service.h"
#include "state/state.h"
#include "storage/ban_list.h"
#include "storage/file_check.h"
#include "storage/configuration.h"
#include "storage/setting_overrides.h"
#include "storage/settings_file.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// The four files start-up reads, as the paths name them, and zindle.conf,
// each with what the options and variables put over it; a variable whose
// value is refused is a finding after its file's. port: the game port
// start-up would take (nothing when the configuration cannot be read and
// nothing replaces its port).
void checkTheFiles(const std::vector<std::string>& paths, const CommandLine& commandLine, FileCheck& check,
                   std::optional<int64_t>& port, std::vector<EffectiveSetting>& effective) {
  ServerState defaults;
  std::string files[] = {defaults.configPath, defaults.mapListPath, defaults.logPath, defaults.banListPath};
  if (!paths.empty()) {
    for (size_t i = 0; i < 4; ++i) files[i] = i < paths.size() ? paths[i] : std::string();
  }
  std::vector<SettingOverride> given = commandLine.settings;
  if (commandLine.port != 0) given.push_back({"port", std::to_string(commandLine.port), "--port", true});
  std::vector<Finding> refused;
  const std::vector<SettingOverride> overConfiguration = overridesInForce(given, SettingsOf::configuration, refused);
  // Put in force in this order, so the last for a line wins.
  std::map<int64_t, std::string> replaced;
  for (const SettingOverride& override : overConfiguration) {
    replaced[configurationSetting(override.key)->line] = override.source;
    if (override.key == "port") port = std::stoll(override.value);
  }
  // The password file replaces line 13, and is checked by itself.
  if (!commandLine.passwordFile.empty()) replaced[13] = "--password-file";
  const std::optional<int64_t> filePort = checkConfigurationFile(files[0], check, replaced);
  if (replaced.count(5) == 0) port = filePort;
  for (const Finding& finding : refused) check.add(finding.file, finding.line, finding.text);
  const std::vector<EffectiveSetting> configuration =
      effectiveConfiguration(files[0], readTextLines(files[0]), overConfiguration);
  checkMapListFile(files[1], check);
  // --log-file and --log-format=json name it instead of the paths.
  checkLogFile(logFileFromOptions(commandLine).value_or(files[2]), check);
  // The ban file is read and written even when the paths name none.
  checkBanFile(banFilePath(files[3]), check);

  const SettingsFile settings = readSettingsFile(std::string(kSettingsFileName));
  for (const Finding& finding : settings.findings) check.add(finding.file, finding.line, finding.text);
  refused.clear();
  const std::vector<SettingOverride> overSettings = overridesInForce(given, SettingsOf::settingsFile, refused);
  for (const Finding& finding : refused) check.add(finding.file, finding.line, finding.text);
  effective = configuration;
  const std::vector<EffectiveSetting> fairPlay = effectiveFairPlay(settings, overSettings);
  effective.insert(effective.end(), fairPlay.begin(), fairPlay.end());
}

// An empty working folder is first filled from --seed-from, so the files
// start-up reads are then those of that folder: they are checked there.
// False when the folder is not to be seeded.
bool checkSeededFiles(const CommandLine& commandLine, FileCheck& check, std::optional<int64_t>& port,
                      std::vector<EffectiveSetting>& effective) {
  std::error_code failed;
  if (commandLine.seedFrom.empty() || !std::filesystem::is_empty(".", failed) || failed) return false;
  const std::string from = commandLine.seedFrom;
  const std::filesystem::path here = std::filesystem::current_path(failed);
  if (failed || ::chdir(from.c_str()) != 0) {
    check.addFatal(from, 0, "the working folder is empty and would be seeded from here, which cannot be entered");
    return true;
  }
  check.add(from, 0, "the working folder is empty, so start-up first copies this folder's files: checked here");
  checkTheFiles(commandLine.paths, commandLine, check, port, effective);
  if (::chdir(here.c_str()) != 0) check.addFatal(here.string(), 0, "cannot return to the working folder");
  return true;
}

// Everything start-up listens on, opened in its order and held open
// together, so that two of them on one port clash here as they would there;
// all are closed again when the check returns.
void checkSockets(const CommandLine& commandLine, std::optional<int64_t> port, FileCheck& check) {
  PosixTransport transport;
  // A port outside 1..65535 is the configuration's finding already.
  if (port && *port >= 1 && *port <= 65535) {
    const ServerSockets sockets = transport.createServers(*port);
    const std::string where = "port " + std::to_string(*port);
    if (!sockets.tcpCreated) check.addFatal(where + " (TCP)", 0, portFailureReason(sockets.tcpError, *port));
    if (!sockets.udpCreated) check.addFatal(where + " (UDP)", 0, portFailureReason(sockets.udpError, *port));
  }
  // The socket is made where start-up would make it, by the same code: a
  // live one held by another server is refused, a stale one replaced.
  ControlSocket control;
  if (!commandLine.controlPath.empty() && control.open(commandLine.controlPath) != ControlSocket::OpenResult::opened) {
    check.addFatal("control socket " + commandLine.controlPath, 0, control.error());
  }
  StatusService status;
  std::string error;
  if (commandLine.statusPort != 0 && !status.open(commandLine.statusAddress, commandLine.statusPort, error)) {
    check.addFatal("status server", 0, error);
  }
}

}  // namespace

std::string checkFiles(const CommandLine& commandLine, bool& wouldStart) {
  FileCheck check;
  std::optional<int64_t> port;
  std::vector<EffectiveSetting> effective;
  if (!checkSeededFiles(commandLine, check, port, effective)) {
    checkTheFiles(commandLine.paths, commandLine, check, port, effective);
  }
  // From the working folder, as start-up reads it, whatever was seeded.
  if (!commandLine.passwordFile.empty()) checkPasswordFile(commandLine.passwordFile, check);
  checkSockets(commandLine, port, check);

  std::string report;
  for (const Finding& finding : check.findings) report += formatFinding(finding) + "\n";
  if (!effective.empty()) {
    report += "Settings in effect:\n";
    for (const EffectiveSetting& setting : effective) report += formatEffectiveSetting(setting) + "\n";
  }
  const size_t count = check.findings.size();
  report +=
      count == 0 ? std::string("No findings. ") : std::to_string(count) + (count == 1 ? " finding. " : " findings. ");
  report += check.wouldStart ? "The server would start.\n" : "The server would not start.\n";
  wouldStart = check.wouldStart;
  return report;
}

}  // namespace zindle
