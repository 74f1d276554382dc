// The test side of the virtual FireWire bus: a control directory per test, through which the
// test configures the box, raises bus events, and reads what the box received (README.md).
#pragma once

#include <string>

#include "tests/support/bus_control.h"

namespace virtual_bus {

// Points ORVANE_VIRTUAL_BUS_DIR at the directory, for this process's bus and for every daemon
// started afterwards. Commands: "reset", "leave", "join", "drop N", "corrupt N"; status keys:
// generation, present, p2p, transmit_channel, channels_available, bandwidth_available.
class BusControl : public testing_support::BusControlDirectory {
 public:
  explicit BusControl(const std::string& boxConfig = "")
      : BusControlDirectory("ORVANE_VIRTUAL_BUS_DIR", boxConfig) {}
};

// Checks a capture of the box's stream in which some packets may be missing: the capture is cut
// at every jump of the packet numbers and each piece must be the box's stream. Returns the
// number of gaps, or -1 (and sets *fault) when a piece is damaged.
inline int countCaptureGaps(const std::string& bytes, std::string* fault) {
  const testing_support::CaptureRuns runs = testing_support::analyseCapture(bytes);
  if (!runs.fault.empty()) {
    *fault = runs.fault;
    return -1;
  }
  return static_cast<int>(runs.gaps.size());
}

using testing_support::eventually;
using testing_support::sleepSeconds;

}  // namespace virtual_bus
