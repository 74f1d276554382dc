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

class CableBoxModel {
 public:
  // rejectPanel: every panel command is REJECTED (a box that will not tune).
  explicit CableBoxModel(bool rejectPanel = false);

  // Answers one AV/C command frame with its response frame (byte 0 the response code).
  std::vector<uint8_t> respond(std::span<const uint8_t> command);
  // The same, as if it arrived at `now` (digit entry is timed).
  std::vector<uint8_t> respondAt(std::span<const uint8_t> command,
                                 std::chrono::steady_clock::time_point now);

  bool poweredOn() const;
  // The channel last tuned: digit keys entered within a second of one another form one number;
  // the tune function (0x67) sets its operand value directly.
  uint32_t channel() const;

 private:
  mutable std::mutex mutex_;
  bool rejectPanel_;
  bool poweredOn_ = false;
  uint32_t channel_ = 0;
  uint32_t entry_ = 0;  // digits of the number being keyed in
  std::chrono::steady_clock::time_point lastDigit_{};
};

}  // namespace vbox
