// Starting and stopping the box's one recording, and the power-off after it.
#include "recording/recorder.h"

#include <chrono>
#include <cstdio>

#include "platform/string_exception.h"

namespace recording {

namespace {

// One millisecond short of seven days: the longest duration that gets an end time.
constexpr uint64_t kLongestTimedRecordingMs = 604799999;

}  // namespace

Recorder::Recorder(tuner::Tuner& tuner, FileWriter& writer)
    : tuner_(tuner), writer_(writer), powerOff_(tuner, [this] { return current_ != nullptr; }) {}

Recorder::~Recorder() {
  endTimer_.cancel();
  current_.reset();
  powerOff_.cancel();
}

void Recorder::start(const std::string& channel, int64_t durationMs, const std::string& fileName,
                     int64_t ringSize) {
  avs::Device* device = tuner_.findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + tuner_.selector() + "'");

  if (current_) {
    std::fputs("A recording already in progress, ending it now!\n", stderr);
    endTimer_.cancel();
    current_.reset();
  }
  powerOff_.cancel();

  // A failed start destroys the half-built recording, which ends it (stream, device, file). A
  // recording that could not open its device never switched it on; one that did must not leave
  // the box on.
  auto recording = std::make_unique<Recording>(tuner_, *device, ringSize, writer_);
  try {
    recording->start(channel, fileName, fileAccess_);
  } catch (...) {
    recording.reset();
    powerOff_.arm(*device);
    throw;
  }
  current_ = std::move(recording);

  // One unsigned comparison covers both bounds: 0 and negative durations wrap to huge values.
  if (static_cast<uint64_t>(durationMs) - 1u <= kLongestTimedRecordingMs - 1u)
    endTimer_ = tuner_.loop().after(std::chrono::milliseconds(durationMs), [this] { stop(); });
}

void Recorder::stop() {
  if (!current_) return;
  endTimer_.cancel();
  avs::Device& device = current_->device();
  current_.reset();
  powerOff_.arm(device);
}

}  // namespace recording
