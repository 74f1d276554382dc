// The words the daemon uses for what a stream holds, in its log lines, status line and probe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/avs/stream_inspector.h"

namespace avs {

// A stream type as users know it ("MPEG-2 video", "AC-3 audio"; "type 0x42" for others).
std::string streamTypeName(uint8_t type);
// The first program present: "program 1: 0x0100 MPEG-2 video, 0x0101 AC-3 audio"; else "no
// program".
std::string programText(const StreamInspector::Report& report);
// Bits per second as "12.3 Mbit/s".
std::string bitRateText(uint64_t bitsPerSecond);

}  // namespace avs
