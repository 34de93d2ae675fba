/*
 * Runs Chromium once per call as an outside tool and hands back its result. Both entry points use
 * the same flags, with a profile inside the test's own directory; one takes a window size, the
 * other has it fixed. The colour helper turns the page's notation into numbers to compare with a
 * picture.
 */
#include "headless_browser.h"

namespace zindle::testing {

namespace {

ToolRun run(const TempDirectory& work, const std::string& url, const std::vector<std::string>& outputs, int width,
            int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The first argument is for timeout: a browser still running after 60 seconds is ended, so it
  // cannot hold up the test. The virtual time budget, in milliseconds, lets the page's timers run
  // ahead before the output is taken.
  std::vector<std::string> arguments{"60", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + work.file("profile"), "--force-device-scale-factor=1",
                                     "--hide-scrollbars", "--virtual-time-budget=3000"};
  arguments.insert(arguments.end(), outputs.begin(), outputs.end());
  for (const std::string& more : {std::string("--kiosk"), "--screen-info={" + size + "}",
                                  "--window-size=" + std::to_string(width) + "," + std::to_string(height), url}) {
    arguments.push_back(more);
  }
  return runTool("/usr/bin/timeout", arguments, work.path());
}

}  // namespace

ToolRun browseAndDump(const TempDirectory& work, const std::string& url, const std::string& png, int width,
                      int height) {
  // Both outputs come from one load, so the picture and the document show the same state of the
  // page.
  return run(work, url, {"--screenshot=" + png, "--dump-dom"}, width, height);
}

ToolRun browse(const TempDirectory& work, const std::string& url, const std::string& output) {
  return runTool("/usr/bin/timeout", {"60", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                      "--disable-quic", "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + work.file("profile"), "--force-device-scale-factor=1",
                                      "--hide-scrollbars", "--virtual-time-budget=3000", output, "--kiosk",
                                      "--screen-info={1000x700}", "--window-size=1000,700", url},
                 work.path());
}

// Reads three pairs of hex digits: "#1a2b3c" gives 26, 43, 60. The full seven characters are
// needed; a short form such as "#abc" throws.
Rgb colour(const std::string& hex) {
  return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
          std::stoi(hex.substr(5, 2), nullptr, 16)};
}

}  // namespace zindle::testing
