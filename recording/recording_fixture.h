// The fixture of the in-process recording tests: a recorder on the virtual clock, with virtual
// cable boxes as its devices (each logging its AV/C commands to a file of the test's directory).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/event_loop.h"
#include "platform/string_exception.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "tests/support/process.h"
#include "tests/support/virtual_clock.h"
#include "tuner/tuner.h"

namespace recording_testing {

using recording::Recording;

constexpr int32_t kPowerOffDelayMs = 120000;

inline loop::Duration ms(double milliseconds) {
  return std::chrono::duration_cast<loop::Duration>(
      std::chrono::duration<double, std::milli>(milliseconds));
}

// True when a descriptor of this process is open on `path`.
inline bool openInThisProcess(const std::string& path) {
  std::error_code error;
  std::string wanted = std::filesystem::weakly_canonical(path, error).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code e;
    if (std::filesystem::read_symlink(entry.path(), e).string() == wanted) return true;
  }
  return false;
}

class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest() {
    settings.channelChangeDelayMs = 0;
    settings.streamCheckMs = 0;  // the tests of the stream check set it
    settings.powerOffDelayMs = kPowerOffDelayMs;
  }
  void TearDown() override {
    recorder.reset();
    loop.runUntilIdle();
  }

  // Adds a virtual box named `name` (with extra options) and selects it. Its AV/C commands are
  // logged to a file of the test's directory.
  avs::Device& addBox(const std::string& name, const std::string& options = "") {
    std::string all =
        "name=" + name + ",avclog=" + avcLogPath(name) + (options.empty() ? "" : "," + options);
    platform::Status added = avs::addVirtualBox(devices, all);
    EXPECT_TRUE(added.ok()) << added.message();
    loop.runUntilIdle();
    settings.deviceSelector = name;
    return *devices.devices().back();
  }
  std::string avcLogPath(const std::string& name) const { return dir.file(name + ".avclog"); }
  // Whether the box has been sent the power-off state (AV/C POWER with 0x60).
  bool poweredOff(const std::string& name) const {
    return testing_support::readFile(avcLogPath(name)).find("00 ff b2 60") != std::string::npos;
  }

  Recording* start(const std::string& file, const std::string& channel = "",
                   int64_t durationMs = -1, int64_t ringSize = -1) {
    recorder->start(channel, durationMs, dir.file(file), ringSize);
    return recorder->current();
  }
  void advance(loop::Duration by) { clock.advanceBy(loop, by); }
  tuner::PowerOff& powerOff() { return recorder->powerOff(); }

  // Waits, in real time, until `counter` reaches `bytes` (packets come on the box's thread).
  static bool waitFor(const std::function<int64_t()>& counter, int64_t bytes, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (counter() < bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  static bool waitForTotal(const Recording* r, int64_t bytes) {
    return waitFor([r] { return r->bytesWritten(); }, bytes);
  }
  static bool waitForFile(const Recording* r, int64_t bytes) {
    return waitFor([r] { return r->fileBytesWritten(); }, bytes);
  }
  // The sizes of the files named, summed, as they are on the disk now.
  static int64_t sizeOnDisk(const std::vector<std::string>& paths) {
    int64_t sum = 0;
    for (const std::string& path : paths) {
      std::error_code error;
      const auto size = std::filesystem::file_size(path, error);
      if (!error) sum += static_cast<int64_t>(size);
    }
    return sum;
  }

  testing_support::TempDir dir;
  testing_support::VirtualClock clock;
  loop::EventLoop loop{clock};
  avs::DeviceList devices{loop, [](avs::Device&) {}};
  config::Settings settings;
  tuner::Tuner tuner{loop, devices, settings};
  std::unique_ptr<recording::Recorder> recorder = std::make_unique<recording::Recorder>(tuner);
};

}  // namespace recording_testing
