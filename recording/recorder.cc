// Starting and stopping the box's one recording, and the power-off after it.
#include "recording/recorder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>

#include "platform/string_exception.h"

namespace recording {

namespace {

// One millisecond short of seven days: the longest duration that gets an end time.
constexpr uint64_t kLongestTimedRecordingMs = 604799999;

}  // namespace

Recorder::Recorder(tuner::Tuner& tuner, FileWriter& writer)
    : tuner_(tuner),
      writer_(writer),
      finishing_(tuner.loop()),
      // A start in progress, and an idle tune settling, count as a recording: the box they tune
      // must not go off under them.
      powerOff_(tuner, [this] { return current_ != nullptr || starting_ != nullptr || tuning(); }) {
}

Recorder::~Recorder() {
  endTimer_.cancel();
  if (tuneDone_ && !tuneSettle_.pending()) {  // an idle tune's box boots or takes its keys
    tuner_.cancelSwitchOn();
    tuner_.cancelSendChannel();
  }
  tuneSettle_.cancel();
  tuneDone_ = nullptr;
  // Several uploads end side by side; finishing_ waits for them when it goes.
  if (current_) retire(std::move(current_), nullptr);
  starting_.reset();
  powerOff_.cancel();
}

void Recorder::keepSummaries(Recording& recording) {
  recording.onSummary([this](const std::string& line) {
    if (summaries_.size() == kSummariesKept) summaries_.pop_front();
    summaries_.push_back(line);
  });
}

void Recorder::retire(std::unique_ptr<Recording> recording, Recording::Done done) {
  const std::shared_ptr<Upload> upload = recording->releaseUpload();
  recording.reset();
  if (!upload) {
    if (done) done(nullptr);
    return;
  }
  finishing_.run(
      [upload] {
        if (const platform::Status finished = upload->finish(); !finished.ok())
          std::cerr << finished.message() << std::endl;
      },
      [done] {
        if (done) done(nullptr);
      });
}

avs::Device& Recorder::prepareStart() {
  avs::Device* device = tuner_.findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + tuner_.selector() + "'");

  if (current_) {
    std::fputs("A recording already in progress, ending it now!\n", stderr);
    endTimer_.cancel();
    retire(std::move(current_), nullptr);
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
  keepSummaries(*recording);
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
    keepSummaries(*starting_);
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
    retire(std::move(recording), nullptr);
    powerOff_.arm(device);
    return;
  }
  current_ = std::move(recording);

  // One unsigned comparison covers both bounds: 0 and negative durations wrap to huge values.
  if (static_cast<uint64_t>(durationMs) - 1u <= kLongestTimedRecordingMs - 1u)
    endTimer_ = tuner_.loop().after(std::chrono::milliseconds(durationMs), [this] { stop(); });
}

void Recorder::stop(Recording::Done done) {
  if (!current_) {
    if (done) done(nullptr);
    return;
  }
  endTimer_.cancel();
  avs::Device& device = current_->device();
  retire(std::move(current_), std::move(done));
  powerOff_.arm(device);
}

void Recorder::switchTo(const std::string& channel, const std::string& fileName,
                        const FileAccess* access, Recording::Done done) {
  current_->switchTo(channel, fileName, access, endingIfRefused(std::move(done)));
}

void Recorder::switchTo(const std::string& channel, std::unique_ptr<Upload> upload,
                        Recording::Done done) {
  current_->switchToUpload(channel, std::move(upload), endingIfRefused(std::move(done)));
}

Recording::Done Recorder::endingIfRefused(Recording::Done done) {
  return [this, alive = std::weak_ptr<const bool>(alive_), done](std::exception_ptr failure) {
    if (!alive.expired() && failure && current_ && current_->refused()) stop();
    done(failure);
  };
}

void Recorder::tune(const std::string& channel, Recording::Done done) {
  if (current_) {
    current_->tune(channel, std::move(done));
    return;
  }
  avs::Device* device = tuner_.findDevice();
  if (device == nullptr) {
    done(
        std::make_exception_ptr(StringException("Cannot find device '" + tuner_.selector() + "'")));
    return;
  }
  powerOff_.cancel();
  if (!tuner_.open(*device).ok()) {
    done(std::make_exception_ptr(StringException("Could not open device " + device->name())));
    return;
  }
  tuneDone_ = std::move(done);
  // A booting box is waited for on the loop's timers, as at a start.
  tuner_.switchOn(*device, [this, device, channel] { sendIdleChannel(*device, channel); });
}

void Recorder::sendIdleChannel(avs::Device& device, const std::string& channel) {
  tuner_.sendChannel(device, channel, [this, &device](std::exception_ptr failure) {
    idleChannelSent(device, failure);
  });
}

void Recorder::idleChannelSent(avs::Device& device, std::exception_ptr failure) {
  // The box settles on its own; nothing needs it open meanwhile.
  device.close();
  if (failure) {
    // Switched on, maybe, before the tuning failed: it goes off as after a recording.
    powerOff_.arm(device);
    Recording::Done told = std::exchange(tuneDone_, nullptr);
    told(failure);
    return;
  }
  tuneSettle_ = tuner_.loop().after(tuner_.channelChangeDelay(), [this, &device] {
    powerOff_.arm(device);
    Recording::Done told = std::exchange(tuneDone_, nullptr);
    told(nullptr);
  });
}

}  // namespace recording
