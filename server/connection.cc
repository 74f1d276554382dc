#include "server/connection.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "server/log_text.h"

namespace server {

namespace {

// Everything logged for a block goes out in one write(2): the log lines collect in standard
// output's buffer (keeping their order with whatever else is printed meanwhile) and are flushed
// once, before the reply is sent and when the block is done.
void flushLog() { std::fflush(stdout); }

}  // namespace

Connection::Connection(std::unique_ptr<loop::TcpConnection> socket, Replier reply, Closer close)
    : socket_(std::move(socket)), reply_(std::move(reply)), close_(std::move(close)) {}

void Connection::start(loop::EventLoop& loop, loop::Duration lineTimeout) {
  // A peer that holds its connection without completing a line holds a descriptor that the
  // media server may need: it gets so long, then nothing more.
  lineTimeOut_ = loop.after(lineTimeout, [this] { close_(*this); });
  socket_->start([this](std::span<const char> block) {
    busy_ = true;
    try {
      receive(block);
    } catch (const std::exception& failure) {
      std::cerr << "Caught socket handler exception " << failure.what() << std::endl;
    }
    busy_ = false;
    // An unfinished line waits for the rest, unless its socket is gone and cannot send it.
    if (!socket_ || framer_.pending().size() > LineFramer::kMaxLineLength) close_(*this);
  });
}

void Connection::receive(std::span<const char> block) {
  // The peer's bytes are escaped and cut short: it can neither write a log line of its own nor
  // flood the log.
  std::cout << "Received string: " << printable({block.data(), block.size()}) << '\n';

  if (block.empty()) {  // the peer has closed its side before completing a line
    flushLog();
    socket_.reset();
    return;
  }

  framer_.feed(block);
  std::string rest;  // the block's unread bytes, once the socket that holds them has gone
  std::string line;
  for (LineFramer::Step step = framer_.next(line); step != LineFramer::Step::kDone;
       step = framer_.next(line)) {
    if (step == LineFramer::Step::kTooLong) {  // not a command: the peer gets no more of us
      if (socket_)
        std::cerr << "Closing a connection that sent more than " << LineFramer::kMaxLineLength
                  << " bytes without a line end" << std::endl;
      break;
    }
    lineTimeOut_.cancel();
    // Every line of the block runs, but only the first is answered: the connection is closed
    // right after its reply, and the later lines' replies are only logged.
    const std::string reply = reply_(line);
    std::cout << "Responding: " << printable(reply) << '\n';
    if (socket_) {
      flushLog();
      // A peer that has gone misses its reply; the connection is closed either way.
      static_cast<void>(socket_->send(reply + "\r\n"));
      rest.assign(framer_.rest().begin(), framer_.rest().end());
      framer_.feed(rest);
      socket_.reset();
    }
  }
  flushLog();
}

}  // namespace server
