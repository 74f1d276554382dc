#include "server/connection.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "platform/loop/log_text.h"

namespace server {

namespace {

// Everything logged for a block goes out in one write(2): the log lines collect in standard
// output's buffer (keeping their order with whatever else is printed meanwhile) and are flushed
// once, before the reply is sent and when the block is done.
void flushLog() { std::fflush(stdout); }

}  // namespace

Connection::Connection(std::unique_ptr<loop::TcpConnection> socket, Replier reply, Closer close,
                       KeepOpen keepOpen)
    : socket_(std::move(socket)),
      reply_(std::move(reply)),
      close_(std::move(close)),
      keepOpen_(std::move(keepOpen)) {}

Connection::~Connection() = default;

void Connection::start(loop::EventLoop& loop, loop::Duration lineTimeout) {
  // A peer that holds its connection without completing a line holds a descriptor that the
  // media server may need: it gets so long, then nothing more.
  loop_ = &loop;
  lineTimeout_ = lineTimeout;
  lineTimeOut_ = loop.after(lineTimeout, [this] { close_(*this); });
  socket_->start([this](std::span<const char> block) {
    busy_ = true;
    try {
      receive(block);
    } catch (const std::exception& failure) {
      std::cerr << "Caught socket handler exception " << failure.what() << std::endl;
    }
    busy_ = false;
    closeIfDone();
  });
}

void Connection::closeIfDone() {
  if (waiting_ || busy_) return;
  // An unfinished line waits for the rest, unless its socket is gone and cannot send it.
  if (!socket_ || tooLong_ || framer_.pending().size() > LineFramer::kMaxLineLength) close_(*this);
}

void Connection::receive(std::span<const char> block) {
  // The peer's bytes are escaped and cut short: it can neither write a log line of its own nor
  // flood the log.
  std::cout << "Received string: " << loop::printable({block.data(), block.size()}) << '\n';

  if (block.empty()) {  // the peer has closed its side
    flushLog();
    // A command that waits still answers: a peer that only shut down its sending side reads
    // the reply, and one that has gone misses it.
    peerClosed_ = true;
    if (!waiting_) socket_.reset();
    return;
  }
  if (waiting_) {
    // A connection kept open reads on after the reply; otherwise only the block that brought
    // the line is read on, as when the reply came at once and the connection was closed before
    // anything else could be read.
    if (kept_) keepForLater(block);
    flushLog();
    return;
  }

  framer_.feed(block);
  runLines();
  if (waiting_) {
    // The block is the socket's and gone once this returns: what is left of it is kept.
    unread_.assign(framer_.rest().begin(), framer_.rest().end());
    framer_.feed(unread_);
  }
  timeIncompleteLine();
  flushLog();
}

void Connection::keepForLater(std::span<const char> block) {
  std::string kept(framer_.rest().begin(), framer_.rest().end());
  kept.append(block.data(), block.size());
  unread_ = std::move(kept);
  framer_.feed(unread_);
}

void Connection::timeIncompleteLine() {
  if (!kept_ || !socket_ || waiting_ || loop_ == nullptr) return;
  if (framer_.pending().empty())
    lineTimeOut_.cancel();
  else if (!lineTimeOut_.pending())
    lineTimeOut_ = loop_->after(lineTimeout_, [this] { close_(*this); });
}

void Connection::runLines() {
  running_ = true;
  std::string line;
  while (!waiting_ && !tooLong_) {
    const LineFramer::Step step = framer_.next(line);
    if (step == LineFramer::Step::kDone) break;
    if (step == LineFramer::Step::kTooLong) {  // not a command: the peer gets no more of us
      if (socket_)
        std::cerr << "Closing a connection that sent more than " << LineFramer::kMaxLineLength
                  << " bytes without a line end" << std::endl;
      tooLong_ = true;
      break;
    }
    lineTimeOut_.cancel();
    if (line == "QUIT" && keepOpen_ && keepOpen_()) {
      // The media server's goodbye on a connection kept open: no reply, and nothing after it.
      socket_.reset();
      break;
    }
    // Every line of the block runs. Unless the connection is kept open, only the first is
    // answered: the connection is closed right after its reply, and the later lines' replies
    // are only logged.
    waiting_ = true;
    reply_(line, [this, alive = std::weak_ptr<const bool>(alive_)](std::string reply) {
      if (!alive.expired()) answered(reply);
    });
  }
  running_ = false;
}

void Connection::answered(const std::string& reply) {
  waiting_ = false;
  std::cout << "Responding: " << loop::printable(reply) << '\n';
  if (socket_) {
    flushLog();
    // A peer that has gone misses its reply; the connection is closed either way.
    static_cast<void>(socket_->send(reply + "\r\n"));
    if (!peerClosed_ && keepOpen_ && keepOpen_()) {
      kept_ = true;
    } else {
      // The rest of the block outlives the socket that read it.
      if (running_) {
        unread_.assign(framer_.rest().begin(), framer_.rest().end());
        framer_.feed(unread_);
      }
      socket_.reset();
    }
  }
  if (running_) return;  // runLines() goes on with the next line
  // A reply that came later: the lines after it run now, and then the connection may go.
  runLines();
  timeIncompleteLine();
  flushLog();
  closeIfDone();
}

}  // namespace server
