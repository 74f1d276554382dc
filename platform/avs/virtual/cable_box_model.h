// How a cable box answers AV/C: power, panel keys (digits and the tune function), UNIT INFO,
// SUBUNIT INFO and PLUG INFO. Shared by the virtual cable box and the virtual FireWire bus, so
// both behave alike. Depends only on the standard library. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vbox {

class CableBoxModel {
 public:
  // rejectPanel: every panel command is REJECTED (a box that will not tune).
  explicit CableBoxModel(bool rejectPanel = false);

  // Answers one AV/C command frame with its response frame (byte 0 the response code).
  std::vector<uint8_t> respond(const std::vector<uint8_t>& command);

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
