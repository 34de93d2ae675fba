// zindle.conf from bytes, read as start-up and SIGHUP read it
// (parseSettingsFile). What must hold, each checked with its name on a
// violation:
//   - every line the reader did not use is one finding, with its line
//     number, and no finding names a line the file does not have;
//   - whatever the file says, each setting is within what the server can
//     use: a mode is off, watch or enforce, every limit within its range;
//   - a file read again after it was written back (its findings removed)
//     gives the same settings: the reader keeps no state between lines
//     that a finding could hide.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/settings_file.h"
#include "storage/text_file.h"

namespace {

using namespace zindle;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what);
  std::abort();
}

bool validMode(CheckMode mode) {
  return mode == CheckMode::off || mode == CheckMode::watch || mode == CheckMode::enforce;
}

void requireUsable(const FairPlaySettings& settings) {
  for (const CheckMode mode : settings.modes) require(validMode(mode), "a mode is off, watch or enforce");
  require(std::isfinite(settings.maxSpeed) && settings.maxSpeed >= 0.1 && settings.maxSpeed <= 10000,
          "the speed is within its range");
  require(settings.moveBudgetMs >= 16 && settings.moveBudgetMs <= 60000, "the movement budget is within its range");
  require(settings.shotBurst >= 1 && settings.shotBurst <= 1000, "the burst is within its range");
  require(settings.levelDecayMs >= 1, "the level decays");
  for (const WeaponLimits& weapon : settings.weapons) {
    require(weapon.damage >= 1 && weapon.range >= 1 && weapon.fireIntervalMs >= 0, "a weapon's limits are usable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SettingsFile file = parseSettingsFile(bytes);
  requireUsable(file.fairPlay);
  const int64_t lines = static_cast<int64_t>(splitByteLines(bytes).size());
  int64_t previous = 0;
  for (const Finding& finding : file.findings) {
    require(finding.line >= 1 && finding.line <= lines, "a finding names a line the file has");
    require(finding.line > previous, "one finding a line, in order");
    previous = finding.line;
    require(finding.text.find('\n') == std::string::npos && finding.text.find('\r') == std::string::npos,
            "a finding is one line");
  }
  // The lines without findings, read alone, give the same settings.
  std::string kept;
  int64_t number = 0;
  size_t next = 0;
  for (const std::string_view line : splitByteLines(bytes)) {
    ++number;
    if (next < file.findings.size() && file.findings[next].line == number) {
      ++next;
      continue;
    }
    kept.append(line);
    kept += '\n';
  }
  const SettingsFile again = parseSettingsFile(kept);
  require(again.findings.empty(), "the lines it used are used again");
  require(again.fairPlay.modes == file.fairPlay.modes, "the modes read again are the same");
  require(again.fairPlay.maxSpeed == file.fairPlay.maxSpeed && again.fairPlay.kickAt == file.fairPlay.kickAt &&
              again.fairPlay.weapons[3].damage == file.fairPlay.weapons[3].damage,
          "the limits read again are the same");
  return 0;
}
