/*
 * Reads the file through readTextLines and returns just its first line; a failed read becomes the
 * words that describe gives.
 */
#include "storage/password_file.h"

#include "storage/text_file.h"

namespace zindle {

std::optional<Text> readPasswordFile(const std::string& path, std::string& error) {
  FileProblem problem = FileProblem::none;
  const std::optional<std::vector<Text>> lines = readTextLines(path, &problem);
  if (!lines) {
    error = describe(problem);
    return std::nullopt;
  }
  return lines->empty() ? Text() : lines->front();
}

}  // namespace zindle
