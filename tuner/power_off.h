// The delayed power-off: after a recording stops, its device is switched off powerOffDelayMs
// later, unless a new recording starts first.
#pragma once

#include <functional>

#include "platform/avs/avs.h"
#include "platform/loop/event_loop.h"
#include "tuner/tuner.h"

namespace tuner {

class PowerOff {
 public:
  // `recordingInProgress` is asked when the power-off falls due: a box that records stays on.
  PowerOff(Tuner& tuner, std::function<bool()> recordingInProgress);
  PowerOff(const PowerOff&) = delete;
  PowerOff& operator=(const PowerOff&) = delete;

  // Switches `device` off powerOffDelayMs from now, unless a power-off is held already: a
  // pending one keeps its device and its time, and a spent one (its device could not be opened
  // when it fell due) blocks arming until cancel().
  void arm(avs::Device& device);
  // Drops a pending or spent power-off; arming works again afterwards.
  void cancel();

  // A power-off is waiting to fall due.
  bool pending() const { return timer_.pending(); }
  // The last power-off fell due but could not open its device; it blocks arm() until cancel().
  bool spent() const { return held_ && !timer_.pending(); }
  // Pending or spent: what arm() refuses to replace.
  bool held() const { return held_; }
  // When the pending power-off falls due; only while pending().
  loop::TimePoint due() const { return timer_.due(); }
  // The device a held power-off is for, or null.
  avs::Device* device() const { return device_; }
  // Whether the last power-off switched its box off (the box took POWER off), and nothing has
  // armed or dropped a power-off since: the box is off unless something outside the recorder
  // switched it on.
  bool switchedOff() const { return switchedOff_; }

 private:
  // At the due time: logs "Cannot power off <name> due to recording in progress" while one
  // records, else opens the device (or logs "Could not open device to power it off: <name>"
  // and stays spent), sends POWER off and closes it.
  void fire();

  Tuner& tuner_;
  std::function<bool()> recordingInProgress_;
  loop::Timer timer_;
  bool held_ = false;
  bool switchedOff_ = false;
  avs::Device* device_ = nullptr;
};

}  // namespace tuner
