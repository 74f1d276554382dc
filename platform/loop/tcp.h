// TCP for the command server: a listener on an address and port, and connections that hand
// their bytes to a callback and send replies without ever raising SIGPIPE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/loop/event_loop.h"
#include "platform/result.h"

namespace loop {

// One accepted connection: owns its descriptor.
class TcpConnection {
 public:
  // Takes over `fd` (non-blocking, close-on-exec).
  TcpConnection(EventLoop& loop, int fd);
  // Closes the descriptor; no callback comes afterwards.
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Starts reading: each readable event reads one block of at most 64 KiB and hands it to
  // `onData`. End of stream or a read error hands over one empty block, after which the
  // connection is no longer read. The callback may destroy the connection.
  void start(std::function<void(std::span<const char> block)> onData);
  // Writes all of `bytes`, waiting while the socket buffer is full, in all at most `timeout`.
  // Fails when the peer has gone or the time ran out. Never raises SIGPIPE.
  platform::Status send(std::string_view bytes, Duration timeout = std::chrono::seconds(5));
  // The peer's address as text ("192.0.2.7"), for log lines.
  std::string peerAddress() const;
  int descriptor() const { return fd_; }

 private:
  void readReady(const std::function<void(std::span<const char>)>& onData);

  EventLoop& loop_;
  int fd_;
  Watch watch_;
};

// A listening socket. Each accepted connection goes to the callback, which owns it.
class TcpListener {
 public:
  using AcceptCallback = std::function<void(std::unique_ptr<TcpConnection>)>;

  // Listens on `address` (an IPv4 or IPv6 literal; empty: every IPv4 address) and `port`, with
  // SO_REUSEADDR. Fails with a message when the socket cannot be made or bound.
  static platform::Result<std::unique_ptr<TcpListener>> open(
      EventLoop& loop, const std::string& address, uint16_t port,
      std::function<void(std::unique_ptr<TcpConnection>)> onAccept);
  // Stops listening and closes the socket.
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port actually bound (useful with port 0 in tests).
  uint16_t port() const;

 private:
  TcpListener(EventLoop& loop, int fd, AcceptCallback onAccept);
  // The callback lives in the watch, which the loop keeps alive while it runs: the callback may
  // destroy the listener.
  void acceptReady(const AcceptCallback& onAccept);
  void pauseAccepting();

  EventLoop& loop_;
  int fd_;
  Watch watch_;
  Timer backOff_;  // while accept(2) has run out of descriptors or memory
};

}  // namespace loop
