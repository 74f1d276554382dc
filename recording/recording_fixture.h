// The fixture of the in-process recording tests: an encoder on the virtual clock, with virtual
// cable boxes as its devices (each logging its AV/C commands to a file of the test's directory).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/avs/AVS.h"
#include "platform/runloop/run_loop_testing.h"
#include "recording/recording.h"
#include "tests/support/process.h"

namespace recording_testing {

using Recording = OrvaneFirewireNetworkEncoder::Recording;

constexpr double kPowerOffDelaySeconds = 120;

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
  void SetUp() override {
    runloop_testing::UseVirtualClock();
    encoder = std::make_unique<OrvaneFirewireNetworkEncoder>();
    encoder->channelChangeDelay = 0;
    encoder->powerOffDelay = static_cast<int32_t>(kPowerOffDelaySeconds * 1000);
  }
  void TearDown() override {
    encoder.reset();
    runloop_testing::RunUntilIdle();
    runloop_testing::UseRealClock();
  }

  // Adds a virtual box named `name` (with extra options) and selects it. Its AV/C commands are
  // logged to a file of the test's directory.
  AVS::AVCDevice* addBox(const std::string& name, const std::string& options = "") {
    std::string error;
    std::string all =
        "name=" + name + ",avclog=" + avcLogPath(name) + (options.empty() ? "" : "," + options);
    EXPECT_TRUE(AVS::AddSimulatedDevice(encoder->deviceController, all, &error)) << error;
    CFArrayRef devices = encoder->deviceController->avcDeviceArray;
    encoder->deviceSelector = name;
    return static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(devices, CFArrayGetCount(devices) - 1)));
  }
  std::string avcLogPath(const std::string& name) const { return dir.file(name + ".avclog"); }
  // Whether the box has been sent the power-off state (AV/C POWER with 0x60).
  bool poweredOff(const std::string& name) const {
    return testing_support::readFile(avcLogPath(name)).find("00 ff b2 60") != std::string::npos;
  }

  Recording* start(const std::string& file, const std::string& channel = "",
                   int64_t durationMs = -1, int64_t ringSize = -1) {
    encoder->startRecording(channel, durationMs, dir.file(file), "", ringSize);
    return encoder->currentRecording;
  }
  // Waits, in real time, until `counter` reaches `bytes` (packets come on the box's thread).
  static bool waitFor(const std::atomic<int64_t>& counter, int64_t bytes, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (counter.load() < bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  testing_support::TempDir dir;
  std::unique_ptr<OrvaneFirewireNetworkEncoder> encoder;
};

// Stops the stream so that the counters hold still, as switchTo and end do before they touch
// the file.
inline void holdStill(Recording* recording) {
  recording->device->StopAVCDeviceStream(recording->stream);
}

}  // namespace recording_testing
