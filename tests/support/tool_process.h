// Runs one of the project's command-line programs to its end, for tests:
// standard input from a text, standard output and error captured.
#pragma once

#include <string>
#include <vector>

namespace zindle::testing {

struct ToolRun {
  int exitCode = -1;   // 128 + signal when killed
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs binary with the arguments in the folder, feeding it input. As uid,
// when not -1, the program runs as that user (the caller must be root).
ToolRun runTool(const std::string& binary, const std::vector<std::string>& arguments, const std::string& folder,
                const std::string& input = "", int uid = -1);

}  // namespace zindle::testing
