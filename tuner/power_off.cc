// The delayed power-off after a recording.
#include "tuner/power_off.h"

#include <chrono>
#include <iostream>
#include <utility>

namespace tuner {

PowerOff::PowerOff(Tuner& tuner, std::function<bool()> recordingInProgress)
    : tuner_(tuner), recordingInProgress_(std::move(recordingInProgress)) {}

void PowerOff::arm(avs::Device& device) {
  // A pending power-off keeps its device and its time; a spent one blocks arming until the
  // next recording's start drops it.
  if (held_) return;
  held_ = true;
  switchedOff_ = false;
  device_ = &device;
  timer_ = tuner_.loop().after(std::chrono::milliseconds(tuner_.settings().powerOffDelayMs),
                               [this] { fire(); });
}

void PowerOff::cancel() {
  timer_.cancel();
  held_ = false;
  switchedOff_ = false;
  device_ = nullptr;
}

void PowerOff::fire() {
  avs::Device& device = *device_;
  if (recordingInProgress_()) {
    // Dropped: the recording's own stop arms a new power-off.
    std::cerr << "Cannot power off " << device.name() << " due to recording in progress\n";
  } else {
    if (!tuner_.open(device).ok()) {
      // Held (spent) until the next recording's start drops it.
      std::cerr << "Could not open device to power it off: " << device.name() << std::endl;
      return;
    }
    const bool off = device.setPower(false).ok();
    device.close();
    cancel();
    switchedOff_ = off;
    return;
  }
  cancel();
}

}  // namespace tuner
