#include "server/discovery.h"

#include <limits.h>
#include <unistd.h>

#include <array>

namespace server {

namespace {

constexpr uint8_t kMagic[] = {'S', 'T', 'N'};
// The newest version the server accepts from us (it compares signed bytes, and refuses 4.1.1
// and 4.2.0 while taking 4.1.0).
constexpr uint8_t kVersion[] = {4, 1, 0};

bool isContinuationByte(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

bool isDiscoveryRequest(std::span<const uint8_t> datagram) {
  // The server's search is always a whole request; answering shorter datagrams would let a
  // forged source address turn a few bytes into a larger reply aimed at someone else.
  return datagram.size() >= kDiscoveryRequestSize && datagram[0] == kMagic[0] &&
         datagram[1] == kMagic[1] && datagram[2] == kMagic[2];
}

std::string discoveryName(std::string_view name) {
  if (name.size() <= kDiscoveryNameLimit) return std::string(name);
  size_t end = kDiscoveryNameLimit;
  // The first byte left out continues a sequence: leave out the whole sequence (at most four
  // bytes long, so stray continuation bytes cost at most three more).
  for (int step = 0; step < 3 && isContinuationByte(name[end]); ++step) --end;
  if (isContinuationByte(name[end])) end = kDiscoveryNameLimit;  // no sequence: cut anywhere
  return std::string(name.substr(0, end));
}

std::string hostDiscoveryName() {
  std::array<char, HOST_NAME_MAX + 1> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) return "";
  const std::string_view whole(host.data());
  if (whole.size() <= kDiscoveryNameLimit) return std::string(whole);
  // A cut FQDN resolves to nothing; its first label may.
  const std::string_view label = whole.substr(0, whole.find('.'));
  return discoveryName(label);
}

std::vector<uint8_t> discoveryReply(uint16_t commandPort, std::string_view name) {
  const std::string fitted = discoveryName(name);
  std::vector<uint8_t> reply;
  reply.reserve(9 + fitted.size());
  for (uint8_t byte : kMagic) reply.push_back(byte);
  for (uint8_t byte : kVersion) reply.push_back(byte);
  reply.push_back(static_cast<uint8_t>(commandPort >> 8));
  reply.push_back(static_cast<uint8_t>(commandPort & 0xFF));
  reply.push_back(static_cast<uint8_t>(fitted.size()));
  reply.insert(reply.end(), fitted.begin(), fitted.end());
  return reply;
}

platform::Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::open(
    loop::EventLoop& loop, uint16_t port, uint16_t commandPort, std::string_view name) {
  auto socket = loop::UdpSocket::open(loop, "", port);
  if (!socket.ok()) return socket.status();
  return std::unique_ptr<DiscoveryResponder>(
      new DiscoveryResponder(std::move(socket.value()), discoveryReply(commandPort, name)));
}

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<loop::UdpSocket> socket,
                                       std::vector<uint8_t> reply)
    : socket_(std::move(socket)), reply_(std::move(reply)) {
  socket_->watch([this] { readOne(); });
}

void DiscoveryResponder::readOne() {
  // Only the head of a search matters; the rest of a longer datagram is dropped by the read.
  std::array<uint8_t, 32> head{};
  auto datagram = socket_->receive(head);
  if (!datagram.ok() || !datagram->has_value()) return;
  const loop::UdpDatagram& got = **datagram;
  if (!isDiscoveryRequest(std::span<const uint8_t>(head.data(), got.size))) return;
  // A reply the system will not take now is lost like any datagram; the server searches again
  // at its next start.
  if (socket_->sendTo(reply_, got.from).ok()) ++answered_;
}

}  // namespace server
