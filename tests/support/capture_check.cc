// The checker works from the generator itself: the first data packet of a capture tells where
// in the stream the capture begins, and every packet must then be exactly the one the box made
// at that place.
#include "tests/support/capture_check.h"

#include <cstring>

namespace vbox {

namespace {

std::string describe(uint64_t position, uint64_t index) {
  return "packet " + std::to_string(position) + " (stream number " + std::to_string(index) + ")";
}

const char* kindOf(uint64_t index) {
  uint64_t slot = index % kTablePeriod;
  return slot == 0 ? "the PAT" : slot == 1 ? "the PMT" : "a data packet";
}

// Why `packet`, at `position` where stream number `index` belongs, is not that packet.
std::string diagnose(const uint8_t* packet, uint64_t position, uint64_t index, uint32_t channel) {
  SyntheticPacket parsed;
  if (!parseSyntheticPacket(packet, &parsed))
    return describe(position, index) + " is not a packet of the synthetic stream";
  bool expectData = index % kTablePeriod >= 2;
  if (parsed.isData && expectData && parsed.index != index) {
    if (parsed.index > index)
      return describe(position, index) + " carries number " + std::to_string(parsed.index) + ": " +
             std::to_string(parsed.index - index) + " packets missing";
    return describe(position, index) + " carries number " + std::to_string(parsed.index) +
           ": duplicated or out of order";
  }
  if (parsed.isData != expectData ||
      (!expectData && (parsed.pid == kPatPid) != (index % kTablePeriod == 0)))
    return describe(position, index) + " should be " + kindOf(index) +
           ": packets missing, duplicated or out of order";
  uint8_t expected[kPacketSize];
  syntheticPacket(index, channel, expected);
  if ((packet[3] & 0x0F) != (expected[3] & 0x0F))
    return describe(position, index) + " has continuity counter " +
           std::to_string(packet[3] & 0x0F) + ", expected " + std::to_string(expected[3] & 0x0F);
  return describe(position, index) + " is corrupted";
}

}  // namespace

CaptureCheck checkSyntheticCapture(const std::string& bytes) {
  CaptureCheck check;
  check.packets = bytes.size() / kPacketSize;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (check.packets == 0) {
    // An empty capture is whole and in order; the caller judges whether it expected packets.
    if (!bytes.empty())
      check.fault =
          "the capture holds no whole packet (" + std::to_string(bytes.size()) + " bytes)";
    return check;
  }

  // The first data packet tells the stream number of every packet of the capture.
  uint64_t base = 0;
  bool placed = false;
  for (uint64_t k = 0; k < check.packets && k < kTablePeriod + 1; ++k) {
    SyntheticPacket parsed;
    if (!parseSyntheticPacket(data + k * kPacketSize, &parsed)) {
      check.fault = "packet " + std::to_string(k) + " is not a packet of the synthetic stream";
      return check;
    }
    if (!parsed.isData) continue;
    if (parsed.index < k) {
      check.fault = "packet " + std::to_string(k) + " carries number " +
                    std::to_string(parsed.index) + ", too small for its place in the capture";
      return check;
    }
    base = parsed.index - k;
    placed = true;
    break;
  }
  if (!placed) {
    // Only tables (at most a PAT and a PMT): the counter of the first tells its period.
    uint8_t cc = data[3] & 0x0F;
    bool pat = (data[1] & 0x1F) == 0 && data[2] == 0;
    base = cc * kTablePeriod + (pat ? 0 : 1);
  }
  check.firstIndex = base;
  check.lastIndex = base + check.packets - 1;

  uint8_t expected[kPacketSize];
  uint32_t channel = 0;
  for (uint64_t k = 0; k < check.packets; ++k) {
    const uint8_t* packet = data + k * kPacketSize;
    uint64_t index = base + k;
    if (index % kTablePeriod >= 2) {
      SyntheticPacket parsed;
      if (parseSyntheticPacket(packet, &parsed) && parsed.isData) {
        channel = parsed.channel;
        if (check.channels.empty() || check.channels.back() != channel) {
          bool seen = false;
          for (uint32_t c : check.channels) seen = seen || c == channel;
          if (!seen) check.channels.push_back(channel);
        }
      }
    }
    syntheticPacket(index, channel, expected);
    if (std::memcmp(packet, expected, kPacketSize) != 0) {
      check.fault = diagnose(packet, k, index, channel);
      return check;
    }
  }
  if (bytes.size() % kPacketSize != 0)
    check.fault = "the capture ends with a partial packet of " +
                  std::to_string(bytes.size() % kPacketSize) + " bytes";
  return check;
}

}  // namespace vbox
