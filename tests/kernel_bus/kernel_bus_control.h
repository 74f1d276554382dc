// The test side of the emulated FireWire kernel: a control directory per test, through which a
// test configures the card and the box, raises bus events, and reads what the box received; and
// a checker for captures of the box's stream that measures the packets lost at each gap.
#pragma once

#include <string>

#include "tests/support/bus_control.h"

namespace kernel_bus {

// Points ORVANE_KERNEL_BUS_DIR at the directory, where the preloaded card looks for it.
class KernelBusControl : public testing_support::BusControlDirectory {
 public:
  explicit KernelBusControl(const std::string& boxConfig = "")
      : BusControlDirectory("ORVANE_KERNEL_BUS_DIR", boxConfig) {}
};

using testing_support::analyseCapture;
using testing_support::CaptureRuns;
using testing_support::eventually;
using testing_support::sleepSeconds;

}  // namespace kernel_bus
