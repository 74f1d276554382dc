// The fixture of the tuner's tests: a loop on the virtual clock, a device list of virtual cable
// boxes that log what they are sent, and the settings the tuner reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/event_loop.h"
#include "platform/string_exception.h"
#include "tests/support/box_log.h"
#include "tests/support/process.h"
#include "tests/support/virtual_clock.h"
#include "tuner/tuner.h"

namespace tuner_testing {

// Milliseconds as the loop's duration.
inline loop::Duration ms(double milliseconds) {
  return std::chrono::duration_cast<loop::Duration>(
      std::chrono::duration<double, std::milli>(milliseconds));
}

class Boxes {
 public:
  Boxes() { settings.channelChangeDelayMs = 0; }
  ~Boxes() { loop.runUntilIdle(); }

  // Adds a virtual box that logs to `log` (its capability questions already read).
  avs::Device& add(testing_support::BoxLog& log, const std::string& name,
                   const std::string& extra = "") {
    platform::Status added = avs::addVirtualBox(devices, log.boxOptions(name, extra));
    EXPECT_TRUE(added.ok()) << added.message();
    loop.runUntilIdle();
    log.fresh();
    return *devices.devices().back();
  }
  // Adds a box that logs nothing.
  avs::Device& add(const std::string& options) {
    platform::Status added = avs::addVirtualBox(devices, options);
    EXPECT_TRUE(added.ok()) << added.message();
    loop.runUntilIdle();
    return *devices.devices().back();
  }
  void advance(loop::Duration by) { clock.advanceBy(loop, by); }
  // The failure message of `action`, empty when it succeeds.
  template <class Action>
  static std::string failure(Action action) {
    try {
      action();
    } catch (const StringException& failure) {
      return failure.what();
    }
    return "";
  }

  testing_support::TempDir dir;
  testing_support::VirtualClock clock;
  loop::EventLoop loop{clock};
  avs::DeviceList devices{loop, [](avs::Device&) {}};
  config::Settings settings;
  tuner::Tuner tuner{loop, devices, settings};
};

}  // namespace tuner_testing
