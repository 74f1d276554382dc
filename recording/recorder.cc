// Starting and stopping the box's one recording, and the power-off after it.
#include "recording/recorder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "platform/string_exception.h"

namespace recording {

namespace {

// One millisecond short of seven days: the longest duration that gets an end time.
constexpr uint64_t kLongestTimedRecordingMs = 604799999;

}  // namespace

Recorder::Recorder(tuner::Tuner& tuner, FileWriter& writer)
    : tuner_(tuner),
      writer_(writer),
      // A start in progress counts as a recording: the box it tunes must not go off under it.
      powerOff_(tuner, [this] { return current_ != nullptr || starting_ != nullptr; }) {}

Recorder::~Recorder() {
  endTimer_.cancel();
  current_.reset();
  starting_.reset();
  powerOff_.cancel();
}

avs::Device& Recorder::prepareStart() {
  avs::Device* device = tuner_.findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + tuner_.selector() + "'");

  if (current_) {
    std::fputs("A recording already in progress, ending it now!\n", stderr);
    endTimer_.cancel();
    current_.reset();
  }
  powerOff_.cancel();
  return *device;
}

void Recorder::start(const std::string& channel, int64_t durationMs, const std::string& fileName,
                     int64_t ringSize) {
  avs::Device& device = prepareStart();
  // A recording that could not open its device never switched it on: that failure goes on
  // without a power-off.
  auto recording = std::make_unique<Recording>(tuner_, device, ringSize, writer_);
  std::exception_ptr failure;
  try {
    recording->start(channel, fileName, fileAccess_);
  } catch (...) {
    failure = std::current_exception();
  }
  finishStart(std::move(recording), device, durationMs, failure);
  if (failure) std::rethrow_exception(failure);
}

void Recorder::start(const std::string& channel, int64_t durationMs, const std::string& fileName,
                     int64_t ringSize, Recording::Done done) {
  startAsync(
      durationMs, ringSize,
      [this, channel, fileName](Recording& recording, Recording::Done started) {
        recording.start(channel, fileName, fileAccess_, std::move(started));
      },
      std::move(done));
}

void Recorder::start(const std::string& channel, int64_t durationMs, std::unique_ptr<Upload> upload,
                     Recording::Done done) {
  const int64_t ringSize = upload->ringSize();
  auto held = std::make_shared<std::unique_ptr<Upload>>(std::move(upload));
  startAsync(
      durationMs, ringSize,
      [channel, held](Recording& recording, Recording::Done started) {
        recording.startUpload(channel, std::move(*held), std::move(started));
      },
      std::move(done));
}

void Recorder::startAsync(int64_t durationMs, int64_t ringSize,
                          const std::function<void(Recording&, Recording::Done)>& begin,
                          Recording::Done done) {
  avs::Device* device = nullptr;
  try {
    device = &prepareStart();
    starting_ = std::make_unique<Recording>(tuner_, *device, ringSize, writer_);
  } catch (...) {
    done(std::current_exception());
    return;
  }
  begin(*starting_, [this, alive = std::weak_ptr<const bool>(alive_), device, durationMs,
                     done](std::exception_ptr failure) {
    if (alive.expired()) return;
    Recording::Done told = done;
    finishStart(std::move(starting_), *device, durationMs, failure);
    told(failure);
  });
}

void Recorder::finishStart(std::unique_ptr<Recording> recording, avs::Device& device,
                           int64_t durationMs, std::exception_ptr failure) {
  // A failed start destroys the half-built recording, which ends it (stream, device, file); a
  // box it switched on must not be left on.
  if (failure) {
    recording.reset();
    powerOff_.arm(device);
    return;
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
