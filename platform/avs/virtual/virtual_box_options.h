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
//   keygap=MS     drop a digit pressed less than MS milliseconds after the previous key event
//                 (press or release); the PASS THROUGH is still ACCEPTED (default 0: none)
//   keyrelease    (no value) a digit counts only when its release follows its press
//   dropdigit=N   drop the N-th digit (1 to 9) of an entry (digits keyed within a second of one
//                 another), ACCEPTED all the same, except in an entry that follows one that lost
//                 its digit (so the channel keyed again at once arrives whole)
//   dropdigit=N!  drop it from every entry
//   channelstatus (no value) answer the tune function's STATUS form with the current channel;
//                 by default it is NOT IMPLEMENTED, as on a box that cannot say
//   powerup=MS    after a POWER ON that switches it on, answer no AV/C command at all (each one
//                 times out) for MS milliseconds (default 0)
//   protect=CHANNELS   channel numbers joined by '+': tuned to one of them, the box encrypts its
//                 output (every batch with sy kProtectedSy, the payloads scrambled)
//   protectafter=MS    on a protected channel, send clear for MS milliseconds after the stream
//                 started or the box was tuned to the channel, whichever is later (default 0)
//   empty=CHANNELS     tuned to one of these, the box sends only null packets (no signal)
//   sourcedir=DIR play DIR/<channel>.ts for the tuned channel, the synthetic stream for a channel
//                 without a good file (DIR checked now; not with source)
// The box's time is the clock its device list's loop reads (`now`), so that a virtual clock
// drives the timed modes in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/avs/virtual/avc_log.h"
#include "platform/avs/virtual/cable_box_model.h"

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
  std::chrono::milliseconds keyGap{0};
  bool keyRelease = false;
  int dropDigit = 0;  // 0: none
  bool dropAlways = false;
  bool channelStatus = false;
  std::chrono::milliseconds powerUp{0};
  std::set<uint32_t> protectedChannels;
  std::chrono::milliseconds protectAfter{0};
  std::set<uint32_t> emptyChannels;
  std::string sourceDir;  // empty: none
  // Where the box reads the time; empty: the steady clock. Not an option: the device list sets it.
  std::function<std::chrono::steady_clock::time_point()> now;

  // The model's modes these options ask for.
  BoxModes modes() const {
    return BoxModes{.rejectPanel = failTune,
                    .keyGap = keyGap,
                    .keyRelease = keyRelease,
                    .powerUp = powerUp,
                    .channelStatus = channelStatus,
                    .dropDigit = dropDigit,
                    .dropAlways = dropAlways};
  }
};

// Parses `text` into *options. On a fault returns false and sets *error to a message that names
// the setting and the fault, e.g. "simulateddevice: unknown key 'colour'".
bool parseVirtualBoxOptions(const std::string& text, VirtualBoxOptions* options,
                            std::string* error);

}  // namespace vbox
