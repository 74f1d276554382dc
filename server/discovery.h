// How the media server finds the encoder: it broadcasts a 32-byte search ("STN", its version,
// zeros) to a UDP port and takes every reply that comes within its time-out. The reply carries
// the version it accepts (4.1.0), the TCP command port and a name; the server then asks that
// port for PROPERTIES.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/event_loop.h"
#include "platform/loop/udp.h"
#include "platform/result.h"

namespace server {

// The server reads only the first 32 bytes of a reply: 9 of header, so at most 23 of name.
constexpr size_t kDiscoveryNameLimit = 23;

// The server's search: "STN", its version (three bytes) and zeros.
constexpr size_t kDiscoveryRequestSize = 32;

// Whether `datagram` is the server's search: "STN" and at least kDiscoveryRequestSize bytes in
// all, so that a reply (at most 32 bytes) is never larger than the datagram that asked for it.
bool isDiscoveryRequest(std::span<const uint8_t> datagram);
// `name` cut to at most kDiscoveryNameLimit bytes, never inside a UTF-8 sequence.
std::string discoveryName(std::string_view name);
// The default name: the host name, or its first label when the whole does not fit; cut as
// discoveryName does.
std::string hostDiscoveryName();
// "STN", 4, 1, 0, `commandPort` big-endian, the length of `name`, `name` (cut to fit).
std::vector<uint8_t> discoveryReply(uint16_t commandPort, std::string_view name);

// Answers each search that arrives on a UDP port, to its source address and port.
class DiscoveryResponder {
 public:
  // Binds every IPv4 address on `port` (broadcasts reach only a socket bound so) and answers
  // with `commandPort` and `name` (cut to fit). Fails with the socket's message.
  static platform::Result<std::unique_ptr<DiscoveryResponder>> open(loop::EventLoop& loop,
                                                                    uint16_t port,
                                                                    uint16_t commandPort,
                                                                    std::string_view name);
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  uint16_t port() const { return socket_->port(); }
  // Searches answered so far.
  uint64_t answered() const { return answered_; }

 private:
  DiscoveryResponder(std::unique_ptr<loop::UdpSocket> socket, std::vector<uint8_t> reply);
  void readOne();

  std::unique_ptr<loop::UdpSocket> socket_;
  std::vector<uint8_t> reply_;
  uint64_t answered_ = 0;
};

}  // namespace server
