/*
 * Sets up an encoder with one virtual box on the run loop's virtual clock and lets a test send it
 * commands directly. The clock is switched before the encoder exists and switched back only after
 * it is gone.
 */
#include "tests/support/encoder_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

#include "platform/runloop/run_loop_testing.h"
#include "recording/recording.h"

namespace testing_support {

EncoderFixture::EncoderFixture(const std::string& boxOptions) {
  runloop_testing::UseVirtualClock();
  encoder_ = std::make_unique<OrvaneFirewireNetworkEncoder>();
  std::string error;
  EXPECT_TRUE(AVS::AddSimulatedDevice(encoder_->deviceController, boxOptions, &error)) << error;
  encoder_->channelChangeDelay = 0;
  encoder_->powerOffDelay = 1000;
  encoder_->directoryPrefixMap["/tv/"] = dir_.path() + "/";
}

EncoderFixture::~EncoderFixture() {
  encoder_.reset();
  // Work left over from the encoder's destruction is run while the virtual clock is still in
  // force.
  runloop_testing::RunUntilIdle();
  runloop_testing::UseRealClock();
}

std::string EncoderFixture::reply(const std::string& line) {
  try {
    return encoder_->processCommand(line);
  } catch (const std::exception& failure) {
    return std::string("Error '") + failure.what() + "'";
  }
}

bool EncoderFixture::waitForBytes(int64_t bytes, double timeoutSeconds) {
  // Measured on the steady clock, because waiting here does not move the virtual one; bytesWritten
  // is atomic and is polled every 2 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < end) {
    if (encoder_->currentRecording && encoder_->currentRecording->bytesWritten.load() >= bytes)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testing_support
