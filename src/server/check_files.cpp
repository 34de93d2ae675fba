#include "server/check_files.h"

#include "state/state.h"
#include "storage/ban_list.h"
#include "storage/file_check.h"

namespace zindle {

std::string checkFiles(const std::vector<std::string>& paths, bool& wouldStart) {
  ServerState defaults;
  std::string files[] = {defaults.configPath, defaults.mapListPath, defaults.logPath, defaults.banListPath};
  if (!paths.empty()) {
    for (size_t i = 0; i < 4; ++i) files[i] = i < paths.size() ? paths[i] : std::string();
  }
  FileCheck check;
  checkConfigurationFile(files[0], check);
  checkMapListFile(files[1], check);
  checkLogFile(files[2], check);
  // The ban file is read and written even when the paths name none.
  checkBanFile(banFilePath(files[3]), check);

  std::string report;
  for (const Finding& finding : check.findings) report += formatFinding(finding) + "\n";
  const size_t count = check.findings.size();
  report +=
      count == 0 ? std::string("No findings. ") : std::to_string(count) + (count == 1 ? " finding. " : " findings. ");
  report += check.wouldStart ? "The server would start.\n" : "The server would not start.\n";
  wouldStart = check.wouldStart;
  return report;
}

}  // namespace zindle
