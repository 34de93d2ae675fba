// The operator's control socket: a Unix domain socket, readable and writable
// by the server's own user only, on which each line is one operator command.
// The answers to a line go back on the same connection, one a line, then a
// status line that says whether the command failed, then an empty line (see
// control_protocol.h), so a client knows when a command has finished and how,
// even when it answered nothing.
//
// Nothing here knows the commands: the server hands in the function that
// runs one line. A line may be answered later, by another thread: the
// socket serves every other client meanwhile, holds that client's next
// lines until the answer is sent, and answers for it when the line's time
// limit passes first. So a slow command (one that waits on a database)
// never delays another client, a health check's ping above all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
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
  // The answer to a line given later: callable once, from any thread, also
  // after the client or the socket has gone (it is dropped then).
  using ReplyLater = std::function<void(Reply)>;
  // A line handed to another thread, which answers through its ReplyLater
  // within limitMs; if it does not, lateReply is sent instead and its
  // answer is dropped when it comes.
  struct Deferred {
    int64_t limitMs = 0;
    Reply lateReply;
  };
  using Outcome = std::variant<Reply, Deferred>;
  using DeferringLineRunner = std::function<Outcome(const std::string& line, const ReplyLater& later)>;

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
  // The same, where a line may be answered later.
  void serve(const DeferringLineRunner& run, DescriptorShortage* shortage = nullptr);
  // Makes serve() return soon; callable from any thread.
  void stop();

  // Removes the socket file if it is still the one this object made. Safe
  // while serve() runs on another thread: no descriptor is touched.
  void removeFile();

 private:
  // The answers given later, and a pipe that wakes serve() when one comes.
  // Shared with every ReplyLater, so that one called after the socket has
  // gone finds it still there.
  struct LaterReplies {
    LaterReplies();
    ~LaterReplies();
    std::mutex mutex;
    std::map<uint64_t, Reply> given;  // by ticket
    int pipe[2] = {-1, -1};
  };
  struct Client {
    int fd = -1;
    std::string pending;
    // While a line's answer is awaited: its ticket, when its limit passes
    // (steady milliseconds) and what to send then. The client's later lines
    // wait in pending.
    uint64_t awaited = 0;
    int64_t deadlineMs = 0;
    Reply lateReply;
  };
  // Reads what the client sent and runs its lines; false when the
  // connection is to be closed.
  bool serveClient(Client& client, const DeferringLineRunner& run);
  // Runs the client's whole lines until one is deferred.
  bool runLines(Client& client, const DeferringLineRunner& run);
  // Sends what came for clients that await an answer, and the late replies
  // of those whose limit has passed.
  void answerAwaited(std::vector<Client>& clients, const DeferringLineRunner& run, int64_t now);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte written to wake_[1] ends serve()
  std::shared_ptr<LaterReplies> later_ = std::make_shared<LaterReplies>();
  uint64_t nextTicket_ = 1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string error_;
};

}  // namespace zindle
