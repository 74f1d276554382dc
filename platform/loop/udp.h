// UDP over the loop: a bound datagram socket that tells a callback when datagrams wait, reads
// them one at a time with their source, and sends to any endpoint. Never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/loop/event_loop.h"
#include "platform/result.h"

namespace loop {

// Where a datagram came from or goes to.
struct UdpEndpoint {
  std::string address;   // an IPv4 or IPv6 literal ("192.0.2.7", "fe80::1")
  uint16_t port = 0;
  uint32_t scopeId = 0;  // the interface of an IPv6 link-local address; else 0
  bool operator==(const UdpEndpoint&) const = default;
};

// One datagram read.
struct UdpDatagram {
  size_t size = 0;      // the bytes put in the buffer
  size_t fullSize = 0;  // the datagram's length; more than `size` when the buffer was short
  UdpEndpoint from;
};

class UdpSocket {
 public:
  // Binds `address` (an IPv4 or IPv6 literal; empty: every IPv4 address) and `port` (0: any
  // free one). No SO_REUSEADDR: a port another socket holds fails, so two daemons never share
  // one port and the datagrams meant for one of them. Fails with a message naming the port.
  static platform::Result<std::unique_ptr<UdpSocket>> open(EventLoop& loop,
                                                           const std::string& address,
                                                           uint16_t port);
  // Stops watching and closes the socket.
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Calls `onReadable` while a datagram waits (level-triggered: read one per call, the loop
  // comes back for the next). The callback may destroy the socket.
  void watch(std::function<void()> onReadable);
  // Reads the next datagram into `buffer` (the rest of a longer one is discarded); nothing when
  // none waits. Fails on any other error.
  platform::Result<std::optional<UdpDatagram>> receive(std::span<uint8_t> buffer);
  // Sends `bytes` as one datagram to `to`. Fails when the system will not take it now (a full
  // send buffer included: datagrams are never queued here).
  platform::Status sendTo(std::span<const uint8_t> bytes, const UdpEndpoint& to);

  // The port actually bound.
  uint16_t port() const;
  int descriptor() const { return fd_; }

 private:
  UdpSocket(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}

  EventLoop& loop_;
  int fd_;
  Watch watch_;
};

}  // namespace loop
