// One more player for zindle-bots (--flood-states=R): it joins like the
// others, then asks for the state of every player ("*U*") R times a second
// over TCP, reading and dropping what comes back, so that the server's work
// for it is what a real flooder would cost. With R = 0 it only joins, so
// that a server measured without the flood has the same players. It is not
// one of the measured players: their relays are what the flood must spare.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace zindle::bots {

class StateFlooder {
 public:
  StateFlooder(const sockaddr_in& server, std::string token, double rate);
  ~StateFlooder();
  StateFlooder(const StateFlooder&) = delete;
  StateFlooder& operator=(const StateFlooder&) = delete;

  bool join(std::string& error);
  // Sends what is due by now and reads what has come; call often.
  void tick(int64_t nowNs);
  // Reads what has come, without sending.
  void drain();
  // The figures, as key=value lines or as one line of the summary.
  void report(bool machine) const;
  int64_t requestsSent() const { return bytesSent_ / 4; }  // "*U*$" is four bytes

 private:
  sockaddr_in server_{};
  std::string token_;
  double rate_;
  int tcp_ = -1;
  int slot_ = 0;
  std::string pending_;
  std::string answerPrefix_;  // "*V*" + own slot + ",": one per answered request
  int64_t lastNs_ = -1;
  double owed_ = 0;
  std::string unsent_;
  int64_t bytesSent_ = 0;
  int64_t answers_ = 0;
  int64_t bytesReceived_ = 0;
};

}  // namespace zindle::bots
