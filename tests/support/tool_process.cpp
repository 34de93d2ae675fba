/*
 * Starts a program in a forked child and waits for it to end. Input, output and errors pass
 * through files in a scratch folder, which is read back and removed before the result is returned.
 * If the scratch folder or the child cannot be made, exitCode stays -1.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zindle::testing {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

ToolRun runTool(const std::string& binary, const std::vector<std::string>& arguments, const std::string& folder,
                const std::string& input, int uid) {
  // The streams go through files, so no pipe can fill up and hold both sides.
  std::string scratch = (std::filesystem::temp_directory_path() / "zindle-tool-XXXXXX").string();
  // mkdtemp replaces the X's inside scratch itself, so the three paths must be built after it.
  if (::mkdtemp(scratch.data()) == nullptr) return {};
  const std::string inPath = scratch + "/in", outPath = scratch + "/out", errPath = scratch + "/err";
  std::ofstream(inPath, std::ios::binary) << input;
  ToolRun run;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the change of user, because mkdtemp makes the folder accessible to its owner
    // alone.
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(folder.c_str()) != 0) std::_Exit(126);
    // The group goes first: after setuid the process may no longer have the right to change it.
    if (uid != -1 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
      std::_Exit(125);
    }
    // argv points into these strings, so command must not change once the pointers are taken.
    std::vector<std::string> command{binary};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached when execv fails; _Exit skips the exit handlers and stream flushing inherited from
    // the parent.
    std::_Exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    // A program killed by signal 9 gives 128 + 9 = 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.output = readAll(outPath);
  run.errors = readAll(errPath);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return run;
}

}  // namespace zindle::testing
