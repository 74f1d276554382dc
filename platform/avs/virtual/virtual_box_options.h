// The settings of one virtual cable box, parsed from the value of `simulateddevice`: a
// comma-separated list of key=value (an empty value takes every default).
//
//   name=TEXT     the device name (default "Virtual Cable Box"; 1 to 255 bytes; no commas)
//   source=FILE   play this TS file in a loop instead of the synthetic stream (whole 188-byte
//                 packets, each starting with 0x47; checked now)
//   rate=N|max    bits per second (default 38800000), or as fast as the receiver takes them
//   avclog=FILE   append one line per event to FILE (opened now)
//   fail=WHAT     open, tune, receiver, stream, or several joined by '+': refuse to open,
//                 reject panel commands, give no receiver, give a receiver that cannot start
//                 (its start fails with "stream could not start", logged "stream start refused")
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/avs/virtual/avc_log.h"

namespace vbox {

constexpr uint64_t kDefaultRate = 38800000;

struct VirtualBoxOptions {
  std::string name = "Virtual Cable Box";
  std::string source;                     // empty: the synthetic stream
  uint64_t bitsPerSecond = kDefaultRate;  // 0: as fast as the receiver takes them ("max")
  std::string avclogPath;
  std::shared_ptr<AvcLog> avclog;  // null when no avclog is given
  bool failOpen = false;
  bool failTune = false;
  bool failReceiver = false;
  bool failStream = false;
};

// Parses `text` into *options. On a fault returns false and sets *error to a message that names
// the setting and the fault, e.g. "simulateddevice: unknown key 'colour'".
bool parseVirtualBoxOptions(const std::string& text, VirtualBoxOptions* options,
                            std::string* error);

}  // namespace vbox
