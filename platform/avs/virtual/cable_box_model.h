// How a cable box answers AV/C: power, panel keys (digits and the tune function), UNIT INFO,
// SUBUNIT INFO and PLUG INFO. Shared by the virtual cable box and the virtual FireWire buses, so
// all behave alike. Depends only on the standard library and the AV/C constants (avc_frames.h,
// header only here), so that test libraries may build it by path. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vbox {

// The company ID that UNIT INFO reports (a locally administered OUI, "ORV").
constexpr uint32_t kCompanyId = 0x4F5256;

// The ways a box can be harder to drive than the default one, as real boxes are. All off by
// default.
struct BoxModes {
  // Every panel command is REJECTED (a box that will not tune).
  bool rejectPanel = false;
  // A digit pressed sooner than this after the previous key event (any PASS THROUGH, pressed or
  // released, taken or dropped) is ACCEPTED but dropped: the box is still busy with that key.
  std::chrono::milliseconds keyGap{0};
  // A digit counts only when its release arrives (after its own press, with no other key
  // between); a press alone is ACCEPTED and forgotten at the next key.
  bool keyRelease = false;
  // After a POWER ON that switches the box on, it answers nothing at all for this long while it
  // boots: respondAt gives an empty frame, which a bus turns into a time-out.
  std::chrono::milliseconds powerUp{0};
  // Answers the tune function's STATUS form (`01 48 7c 67 04 ff ff ff ff`) STABLE with its
  // channel in the first two data bytes; otherwise that is NOT IMPLEMENTED.
  bool channelStatus = false;
  // Drops the dropDigit-th digit (counted from 1) of an entry (digits keyed within a second of
  // one another), ACCEPTED all the same; 0: none. Unless dropAlways, an entry that follows one
  // that lost its digit keeps all of its own: a channel keyed again at once arrives whole.
  int dropDigit = 0;
  bool dropAlways = false;
};

class CableBoxModel {
 public:
  explicit CableBoxModel(bool rejectPanel = false);
  explicit CableBoxModel(const BoxModes& modes);

  // Answers one AV/C command frame with its response frame (byte 0 the response code), or with
  // an empty frame when the box does not answer (powering up). Timed by the steady clock.
  std::vector<uint8_t> respond(std::span<const uint8_t> command);
  // The same, as if it arrived at `now` (digit entry and powering up are timed): a box should be
  // given one clock only.
  std::vector<uint8_t> respondAt(std::span<const uint8_t> command,
                                 std::chrono::steady_clock::time_point now);

  bool poweredOn() const;
  // The channel last tuned: digit keys entered within a second of one another form one number;
  // the tune function (0x67) sets its operand value directly. The STATUS query says its low 16
  // bits.
  uint32_t channel() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A panel key (operation id without the state flag), pressed or released.
  std::vector<uint8_t> panelKey(std::span<const uint8_t> command, uint8_t operation, bool released,
                                TimePoint now);
  void enterDigit(uint8_t digit, TimePoint now);

  mutable std::mutex mutex_;
  BoxModes modes_;
  bool poweredOn_ = false;
  TimePoint silentUntil_{};  // powering up: no answer before this
  uint32_t channel_ = 0;
  uint32_t entry_ = 0;            // digits of the number being keyed in
  int entryDigits_ = 0;           // digits keyed into it, dropped ones too
  bool entryDropped_ = false;     // it lost a digit to dropDigit
  bool previousDropped_ = false;  // the entry before it did
  TimePoint lastDigit_{};
  bool anyKeyYet_ = false;
  TimePoint lastKeyEvent_{};
  int pressedDigit_ = -1;  // keyRelease: the digit pressed and awaiting its release
};

}  // namespace vbox
