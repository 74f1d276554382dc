// One peer of the command server. It owns its socket and the text of its unfinished line, so
// that one peer's fragment never becomes part of another peer's command, and gives up on a peer
// that has not completed a line within the line time-out. A version-2 connection answers its
// first line and closes; a version-3 one (see KeepOpen) answers every line in turn and stays
// open until the peer closes it, the line time-out running only while a line is incomplete. Its
// command may answer later (a channel change settling): the connection then waits for the reply,
// and is neither timed out nor closed from outside meanwhile.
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
  // Executes one command line and tells the callback its reply (failures already turned into
  // replies), exactly once, at once or later.
  using Replier =
      std::function<void(const std::string& line, std::function<void(std::string reply)> done)>;
  // Called once the connection has nothing more to do; the callee destroys it.
  using Closer = std::function<void(Connection&)>;
  // Asked after each reply: whether the connection stays open for further commands.
  using KeepOpen = std::function<bool()>;

  Connection(std::unique_ptr<loop::TcpConnection> socket, Replier reply, Closer close,
             KeepOpen keepOpen = nullptr);
  // A reply still to come is dropped.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the peer's blocks; the peer is given up (closed unanswered) unless it
  // completes a line within `lineTimeout`.
  void start(loop::EventLoop& loop, loop::Duration lineTimeout);
  // Whether part of a line waits for its end.
  bool hasPendingText() const { return !framer_.pending().empty(); }
  // Whether one of its blocks is being handled or a command of its waits for its reply: such a
  // connection is never closed from outside.
  bool busy() const { return busy_ || waiting_; }

 private:
  void receive(std::span<const char> block);
  // Runs the lines read and not yet run, one at a time, each after the reply before it.
  void runLines();
  void answered(const std::string& reply);
  // Closes the connection once nothing more can come of it.
  void closeIfDone();
  // Kept open: the line time-out runs while a line is incomplete, and only then.
  void timeIncompleteLine();
  // Takes a block that came while a reply was awaited: its lines run after that reply.
  void keepForLater(std::span<const char> block);

  std::unique_ptr<loop::TcpConnection> socket_;  // null once answered or given up
  LineFramer framer_;
  Replier reply_;
  Closer close_;
  KeepOpen keepOpen_;
  loop::EventLoop* loop_ = nullptr;
  loop::Duration lineTimeout_{};
  loop::Timer lineTimeOut_;
  // Set once a reply has kept the connection open: it serves many commands from then on.
  bool kept_ = false;
  // The peer has closed its side: nothing more can come, so nothing keeps the connection.
  bool peerClosed_ = false;
  bool busy_ = false;
  // A line runs and its reply has not come yet.
  bool waiting_ = false;
  // Inside runLines(): a reply that comes at once is followed by the next line from there.
  bool running_ = false;
  // The bytes not yet cut into lines when a line had to wait for its reply (the framer reads
  // them from here, since the socket's block is gone by then).
  std::string unread_;
  // The peer sent a line longer than LineFramer::kMaxLineLength: the connection ends.
  bool tooLong_ = false;
  // Held weakly by a reply still to come, which a connection that has gone drops.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace server
