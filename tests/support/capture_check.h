// Checks a capture of the virtual box's synthetic stream (platform/avs/virtual/synthetic_stream.h)
// packet by packet. Test-only: the daemon makes the stream but never judges it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace vbox {

struct CaptureCheck {
  std::string fault;               // empty when the capture is whole and in order
  uint64_t packets = 0;            // whole packets in the capture
  uint64_t firstIndex = 0;         // stream number of the first packet
  uint64_t lastIndex = 0;          // stream number of the last packet
  std::vector<uint32_t> channels;  // the distinct channels seen, in order of first appearance
};
// Checks a plain capture: a whole number of packets, every packet of the synthetic stream, the
// stream numbers consecutive (PAT and PMT at their places), continuity counters correct, every
// byte as the box made it. An empty capture has no fault (and 0 packets). The fault names the
// first wrong packet by its place in the capture and the stream number due there.
CaptureCheck checkSyntheticCapture(const std::string& bytes);

}  // namespace vbox
