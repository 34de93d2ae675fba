// The operator's control socket: a Unix domain socket, readable and writable
// by the server's own user only, on which each line is one operator command.
// The answers to a line go back on the same connection, one a line, then a
// status line that says whether the command failed, then an empty line (see
// control_protocol.h), so a client knows when a command has finished and how,
// even when it answered nothing.
//
// Nothing here knows the commands: the server hands in the function that
// runs one line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/descriptor_shortage.h"

namespace zindle {

class ControlSocket {
 public:
  enum class OpenResult { opened, inUse, failed };
  // What one command line did.
  struct Reply {
    std::vector<std::string> answers;
    bool failed = false;  // the server answered a failure
  };
  // Runs one command line (UTF-8, without its line end).
  using LineRunner = std::function<Reply(const std::string& line)>;

  // A line longer than this without a line end closes the connection.
  static constexpr size_t kMaxLineBytes = 4096;
  // Connections served at once; a further one is closed at once.
  static constexpr size_t kMaxClients = 8;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Makes the socket at path, mode 0600. A socket file that a live process
  // still answers on is left alone (inUse); a stale one, left by a server
  // that did not end cleanly, is replaced. Any other file of that name is
  // never removed (failed). error() says why it failed.
  OpenResult open(const std::string& path);
  const std::string& error() const { return error_; }

  // Serves connections, one line at a time, until stop(); meant for a
  // thread of its own, named "control socket", which takes none of the
  // process's signals. The server never stops it: the thread ends with the
  // process. An accept that finds no descriptor free is noted in shortage
  // (when given) and tried again a little later, not at once.
  void serve(const LineRunner& run, DescriptorShortage* shortage = nullptr);
  // Makes serve() return soon; callable from any thread.
  void stop();

  // Removes the socket file if it is still the one this object made. Safe
  // while serve() runs on another thread: no descriptor is touched.
  void removeFile();

 private:
  struct Client {
    int fd = -1;
    std::string pending;
  };
  bool serveClient(Client& client, const LineRunner& run);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte written to wake_[1] ends serve()
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string error_;
};

}  // namespace zindle
