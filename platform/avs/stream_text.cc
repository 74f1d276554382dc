/*
 * Turns stream facts into short text for people: a type byte into a name, a report's present
 * program into one line, a bit rate into megabits. programText() names each stream through
 * streamTypeName(), and no state is kept between calls.
 */
#include "platform/avs/stream_text.h"

#include <cstdio>

namespace avs {

std::string streamTypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "MPEG-1 video";
    case 0x02: return "MPEG-2 video";
    case 0x03: return "MPEG-1 audio";
    case 0x04: return "MPEG-2 audio";
    case 0x06: return "private data";
    case 0x0F: return "AAC audio";
    case 0x1B: return "H.264 video";
    case 0x24: return "HEVC video";
    case 0x81: return "AC-3 audio";
    case 0x87: return "E-AC-3 audio";
    default: break;
  }
  // Room to spare: "type 0x42" takes 9 characters and a terminator.
  char text[16];
  std::snprintf(text, sizeof text, "type 0x%02X", type);
  return text;
}

std::string programText(const StreamInspector::Report& report) {
  const StreamInspector::Program* program = report.presentProgram();
  if (program == nullptr) return "no program";
  std::string text = "program " + std::to_string(program->number) + ":";
  for (uint8_t i = 0; i < program->streamCount; ++i) {
    const StreamInspector::ElementaryStream& stream = program->streams[i];
    char pid[8];
    std::snprintf(pid, sizeof pid, "0x%04X", stream.pid);
    // The first stream follows the colon after a space, later ones after a comma.
    text += std::string(i ? ", " : " ") + pid + " " + streamTypeName(stream.type);
  }
  return text;
}

std::string bitRateText(uint64_t bitsPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f Mbit/s", static_cast<double>(bitsPerSecond) / 1e6);
  return text;
}

}  // namespace avs
