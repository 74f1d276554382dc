// One peer of the command server. It owns its socket and the text of its unfinished line, so
// that one peer's fragment never becomes part of another peer's command, and gives up on a peer
// that has not completed a line within the line time-out.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/loop/event_loop.h"
#include "platform/loop/tcp.h"
#include "server/line_framing.h"

namespace server {

class Connection {
 public:
  // Executes one command line and returns its reply (failures already turned into replies).
  using Replier = std::function<std::string(const std::string& line)>;
  // Called once the connection has nothing more to do; the callee destroys it.
  using Closer = std::function<void(Connection&)>;

  Connection(std::unique_ptr<loop::TcpConnection> socket, Replier reply, Closer close);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the peer's blocks; the peer is given up (closed unanswered) unless it
  // completes a line within `lineTimeout`.
  void start(loop::EventLoop& loop, loop::Duration lineTimeout);
  // Whether part of a line waits for its end.
  bool hasPendingText() const { return !framer_.pending().empty(); }
  // Whether one of its blocks is being handled (a command may be running): such a connection is
  // never closed from outside.
  bool busy() const { return busy_; }

 private:
  void receive(std::span<const char> block);

  std::unique_ptr<loop::TcpConnection> socket_;  // null once answered or given up
  LineFramer framer_;
  Replier reply_;
  Closer close_;
  loop::Timer lineTimeOut_;
  bool busy_ = false;
};

}  // namespace server
