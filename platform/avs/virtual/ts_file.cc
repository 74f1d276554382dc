/*
 * Checks a transport-stream file before it is played, and rewrites its packets in place, one at a
 * time. scrambleTsPacket keeps no state, while ContinuityAcrossLoops has to see the packets in the
 * order they are sent, with rewound() called between two passes. The two change different bits of
 * byte 3, so they can be applied in either order.
 */
#include "platform/avs/virtual/ts_file.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace vbox {

bool checkTsFile(const std::string& path, std::string* error) {
  std::string message;
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail("cannot read source file '" + path + "'");
  std::vector<uint8_t> buffer(kPacketSize * 1024);
  uint64_t total = 0;
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    for (size_t offset = 0; offset + kPacketSize <= got; offset += kPacketSize) {
      if (buffer[offset] != 0x47) {
        message = "source file '" + path + "' has no sync byte 0x47 at packet " +
                  std::to_string((total + offset) / kPacketSize);
        break;
      }
    }
    total += got;
    // A length that is no multiple of 188 would put every later packet out of step with the
    // buffer, so reading stops here.
    if (!message.empty() || got % kPacketSize != 0) break;  // a short read: the end (or an error)
  }
  // Must be asked before fclose, after which the stream may no longer be used.
  bool readError = std::ferror(file);
  std::fclose(file);
  if (!message.empty()) return fail(message);
  // A directory opens but cannot be read.
  if (readError) return fail("cannot read source file '" + path + "'");
  if (total == 0) return fail("source file '" + path + "' holds no packets");
  if (total % kPacketSize != 0)
    return fail("source file '" + path + "' does not hold whole 188-byte packets (" +
                std::to_string(total) + " bytes)");
  return true;
}

void scrambleTsPacket(uint8_t* packet) {
  const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
  if (pid == 0x0000 || pid == 0x1FFF) return;
  const uint8_t adaptation = (packet[3] >> 4) & 0x3;
  if (!(adaptation & 0x1)) return;  // no payload
  // The length byte does not count itself: 7 puts the payload at 12, and 183 at 188, which leaves
  // none.
  size_t payload = adaptation & 0x2 ? 5 + size_t{packet[4]} : 4;
  if (payload >= kPacketSize) return;  // an adaptation field that fills the packet
  packet[3] = static_cast<uint8_t>(0x80 | (packet[3] & 0x3F));
  for (size_t i = payload; i < kPacketSize; ++i)
    packet[i] = static_cast<uint8_t>(packet[i] ^ (0x5C + 31 * i));
}

void ContinuityAcrossLoops::reset() {
  shift_.fill(0);
  // -1 marks a PID that has sent nothing; 0 would pass for a real counter.
  last_.fill(-1);
  rederive_.fill(false);
  any_ = true;
}

void ContinuityAcrossLoops::rewound() {
  if (!any_) reset();
  rederive_.fill(true);
}

void ContinuityAcrossLoops::fix(uint8_t* packet) {
  if (!any_) reset();
  const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
  if (pid == 0x1FFF) return;
  const bool payload = (packet[3] & 0x10) != 0;
  const uint8_t counter = packet[3] & 0x0F;
  if (rederive_[pid]) {
    rederive_[pid] = false;
    // If 6 was sent last and the file restarts at 4, the shift is 6 + 1 - 4 = 3 and 7 goes out. A
    // PID not yet seen keeps shift 0.
    if (last_[pid] >= 0)
      shift_[pid] = static_cast<uint8_t>((last_[pid] + (payload ? 1 : 0) - counter) & 0x0F);
  }
  const uint8_t sent = static_cast<uint8_t>((counter + shift_[pid]) & 0x0F);
  packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | sent);
  last_[pid] = static_cast<int8_t>(sent);
}

}  // namespace vbox
