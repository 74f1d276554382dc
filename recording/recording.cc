// One recording: the open and powered device, its stream and the capture file.
#include "recording/recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "platform/string_exception.h"

namespace recording {

namespace {

// One line to standard error in one call, so that other writers cannot tear it.
void logLine(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// Whether anything has the name `name` (a file there is emptied, not created, by opening it).
bool exists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

// One line of progress to standard output, in one call.
void logProgress(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

// Sends an upload's rest and CLOSE, waiting on the network; a failure is said on standard error.
void finishUpload(Upload& upload) {
  if (const platform::Status finished = upload.finish(); !finished.ok())
    std::cerr << finished.message() << std::endl;
}

// FileAccess names the file first ("File '<name>' is ...", "File name ...") when it refuses a
// name or what lies under it, and says "Cannot ..." when the system could not open or create
// it.
bool refusedByFileAccess(const platform::Status& status) {
  return status.message().rfind("File ", 0) == 0;
}

}  // namespace

Recording::Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize, FileWriter& writer)
    : tuner_(tuner),
      device_(device),
      capture_(ringSize, tuner.loop().clock(), writer),
      faults_(device.name()),
      finishing_(tuner.loop()) {
  const auto onMessage = [this, &loop = tuner_.loop(),
                          alive = std::weak_ptr<const bool>(alive_)](avs::DeviceMessage message) {
    health_.count(message);
    if (message != avs::DeviceMessage::kStreamSilent && message != avs::DeviceMessage::kReturned)
      return;
    loop.post([this, alive, message] {
      if (!alive.expired()) onDeviceMessage(message);
    });
  };
  if (!tuner_.open(device_, onMessage).ok())
    throw StringException("Could not open device " + device_.name());
}

Recording::~Recording() {
  fileCheck_.cancel();
  healthTick_.cancel();
  cancelRecovery();
  if (waiting() && waitingDone_) {
    settle_.cancel();
    checkTimer_.cancel();
    health_.stopWatching();
    if (booting_) tuner_.cancelSwitchOn();
    if (keying_) tuner_.cancelSendChannel();
    // The command that waited is answered from the loop, when whoever ends this recording has
    // finished doing so.
    tuner_.loop().post([done = std::move(waitingDone_)] {
      done(std::make_exception_ptr(StringException("Not Recording")));
    });
  }
  if (switchFd_ >= 0) ::close(switchFd_);
  // The stream first: once it is gone no packet can reach the file or the upload.
  stream_.reset();
  for (const std::string& line : faults_.finish(tuner_.loop().now())) logLine(line);
  device_.close();
  if (upload_) {
    endSegment(upload_->fileName(), true, upload_->bytesHandedOver());
  } else {
    const std::string name = capture_.fileName();
    const int64_t bytes = capture_.close();
    if (bytes >= 0) endSegment(name, false, bytes);
  }
  if (upload_) (void)upload_->finish().ok();  // a failure was said by the upload itself
  upload_.reset();
}

void Recording::start(const std::string& channel, const std::string& fileName,
                      const FileAccess* access) {
  // Asks first, sends ON only to a box that is off, and waits for a booting box to answer.
  tuner_.switchOn(device_);
  tune(channel);
  openAndStream(fileName, access);
}

void Recording::start(const std::string& channel, const std::string& fileName,
                      const FileAccess* access, Done done) {
  switchOnThen(
      [this, channel, fileName, access](Done started) {
        tuneThen(
            channel, [this, fileName, access] { openAndStream(fileName, access); },
            std::move(started), {}, true);
      },
      std::move(done));
}

void Recording::switchOnThen(std::function<void(Done)> next, Done done) {
  // Told "Not Recording" if the recording ends while the box boots.
  waitingDone_ = done;
  booting_ = true;
  tuner_.switchOn(device_, [this, next = std::move(next), done = std::move(done)] {
    booting_ = false;
    waitingDone_ = nullptr;
    next(done);
  });
}

void Recording::tune(const std::string& channel, Done done) {
  tuneThen(
      channel, [] {}, std::move(done));
}

HealthFigures Recording::health() const {
  uint64_t uploadLost = uploadLostBefore_;
  if (retiring_) uploadLost += retiring_->lostPackets();
  if (upload_) uploadLost += upload_->lostPackets();
  return health_.figures(capture_.lostPacketCount(), uploadLost);
}

void Recording::switchTo(const std::string& channel, const std::string& fileName,
                         const FileAccess* access, Done done) {
  int fd = -1;
  std::shared_ptr<Upload> replaced;
  try {
    fd = openForSwitch(fileName, access);
    if (channel.empty() || channel == channel_) {
      replaced = adoptFile(fd, fileName);
      fd = -1;
      if (stream_ && !stream_->running()) startStream();
    }
  } catch (...) {
    // `done` may end the recording: the replaced upload is seen to first.
    finishThenTell(std::move(replaced), nullptr, nullptr);
    done(std::current_exception());
    return;
  }
  if (fd < 0) {
    finishThenTell(std::move(replaced), nullptr, std::move(done));
    return;
  }
  // As the synchronous switch: the old file keeps everything up to the stop.
  if (stream_) stream_->stop();
  switchFd_ = fd;
  auto replacedLater = std::make_shared<std::shared_ptr<Upload>>();
  tuneThen(
      channel,
      [this, fileName, replacedLater] {
        *replacedLater = adoptFile(std::exchange(switchFd_, -1), fileName);
        if (stream_) startStream();
      },
      finishingFirst(replacedLater, nullptr, std::move(done)),
      [this] {
        ::close(std::exchange(switchFd_, -1));
        removeCreatedFile();  // a switch that could not tune leaves no empty file behind
        if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
      },
      true);
}

void Recording::tuneThen(const std::string& channel, std::function<void()> rest, Done done,
                         std::function<void()> undo, bool check) {
  if (channel.empty()) {
    settleThen(channel, std::move(rest), std::move(done), check);
    return;
  }
  // A command's tuning goes before the recording's own.
  cancelRecovery();
  // Unknown until the box has settled on it, as in tune().
  channel_.clear();
  // Another channel, another program: looked for anew.
  health_.restart();
  // Told "Not Recording" if the recording ends between the keys.
  waitingDone_ = done;
  keying_ = true;
  tuner_.sendChannel(device_, channel,
                     [this, channel, rest = std::move(rest), done = std::move(done),
                      undo = std::move(undo), check](std::exception_ptr failure) mutable {
                       keying_ = false;
                       waitingDone_ = nullptr;
                       if (failure) {
                         if (undo) undo();
                         done(failure);
                         return;
                       }
                       settleThen(channel, std::move(rest), std::move(done), check);
                     });
}

void Recording::settleThen(const std::string& channel, std::function<void()> rest, Done done,
                           bool check) {
  const loop::Duration delay =
      channel.empty() ? loop::Duration::zero() : tuner_.channelChangeDelay();
  if (delay > loop::Duration::zero()) waitingDone_ = done;
  // `done` goes last and may end this recording, so it is taken out of the callback first.
  auto finish = [this, channel, rest = std::move(rest), done = std::move(done), check]() mutable {
    Done told = std::move(done);
    waitingDone_ = nullptr;
    if (!channel.empty()) channel_ = channel;
    std::exception_ptr failure;
    try {
      rest();
    } catch (...) {
      failure = std::current_exception();
    }
    if (check && !failure) {
      checkStreamThen(std::move(told));
      return;
    }
    told(failure);
  };
  if (delay <= loop::Duration::zero()) {
    finish();
    return;
  }
  settle_ = tuner_.loop().after(delay, std::move(finish));
}

void Recording::createStream() {
  avs::StreamHandlers handlers;
  handlers.onPackets = [this, &clock = tuner_.loop().clock()](std::span<const uint8_t> packets,
                                                              uint8_t sy) {
    health_.inspect(packets, sy, clock.now());
    {
      std::lock_guard<std::mutex> lock(uploadMutex_);
      if (upload_) {
        upload_->write(packets);  // never waits on the network
        return;
      }
    }
    capture_.write(packets);
  };
  handlers.onMessage = [this](avs::StreamMessage message, uint32_t count) {
    health_.count(message, count);
  };
  platform::Result<std::unique_ptr<avs::Stream>> stream = device_.createStream(0, handlers);
  if (!stream.ok()) throw StringException("Could not create MPEGReceiver");
  stream_ = std::move(stream.value());
}

std::shared_ptr<Upload> Recording::handOver(std::shared_ptr<Upload> next) {
  std::shared_ptr<Upload> old;
  {
    std::lock_guard<std::mutex> lock(uploadMutex_);
    old = std::exchange(upload_, std::move(next));
  }
  // The destination that took the packets until now has its summary, the next one its start.
  if (old) {
    endSegment(old->fileName(), true, old->bytesHandedOver());
  } else if (upload_) {
    const std::string name = capture_.fileName();
    const int64_t bytes = capture_.close();
    if (bytes >= 0) endSegment(name, false, bytes);
  }
  if (upload_) beginSegment();
  return old;
}

void Recording::finishThenTell(std::shared_ptr<Upload> old, std::shared_ptr<Upload> next,
                               Done done) {
  if (!old && !next) {
    if (done) done(nullptr);
    return;
  }
  if (old) retiring_ = old;
  // The old file's data and CLOSE go before anything of the new file's is opened; the new one
  // queues the stream meanwhile.
  finishing_.run(
      [old, next] {
        if (old) finishUpload(*old);
        if (!next) return;
        if (const platform::Status opened = next->open(std::chrono::seconds(5)); !opened.ok())
          std::cerr << opened.message() << std::endl;
      },
      [this, alive = std::weak_ptr<const bool>(alive_), old, done] {
        if (!alive.expired() && old) {
          uploadedBefore_ += old->bytesHandedOver();
          uploadLostBefore_ += old->lostPackets();
          if (retiring_ == old) retiring_.reset();
        }
        if (done) done(nullptr);
      });
}

Recording::Done Recording::finishingFirst(std::shared_ptr<std::shared_ptr<Upload>> replaced,
                                          std::shared_ptr<Upload> next, Done done) {
  return [this, replaced, next, done](std::exception_ptr failure) {
    if (failure && !*replaced) {
      done(failure);  // told "Not Recording" by a recording that has gone: touch nothing of it
      return;
    }
    if (failure) {
      // `done` may end the recording: the replaced upload is seen to first.
      finishThenTell(std::move(*replaced), next, nullptr);
      done(failure);
      return;
    }
    finishThenTell(std::move(*replaced), next, done);
  };
}

std::shared_ptr<Upload> Recording::releaseUpload() {
  if (stream_) stream_->stop();
  if (upload_) endSegment(upload_->fileName(), true, upload_->bytesHandedOver());
  std::lock_guard<std::mutex> lock(uploadMutex_);
  return std::move(upload_);
}

int64_t Recording::bytesWritten() const {
  int64_t total = capture_.bytesWritten() + uploadedBefore_;
  if (retiring_) total += retiring_->bytesHandedOver();
  if (upload_) total += upload_->bytesHandedOver();
  return total;
}

const std::string& Recording::destinationName() const {
  return upload_ ? upload_->fileName() : capture_.fileName();
}

int64_t Recording::destinationBytes() const {
  return upload_ ? upload_->bytesHandedOver() : capture_.fileBytesWritten();
}

uint64_t Recording::lostPackets() const { return health().lost(); }

void Recording::startUpload(const std::string& channel, std::unique_ptr<Upload> upload, Done done) {
  switchOnThen(
      [this, channel, next = std::shared_ptr<Upload>(std::move(upload))](Done started) {
        tuneThen(
            channel,
            [this, next] {
              createStream();
              next->start();
              (void)handOver(next);  // a new recording: nothing took the packets before
              capture_.resetTotal();
              try {
                startStream();
              } catch (...) {
                segmentOpen_ = false;  // nothing was recorded: no summary
                throw;
              }
              startHealthTicks();
            },
            std::move(started), {}, true);
      },
      std::move(done));
}

void Recording::switchToUpload(const std::string& channel, std::unique_ptr<Upload> upload,
                               Done done) {
  const std::shared_ptr<Upload> next(std::move(upload));
  if (channel.empty() || channel == channel_) {
    std::shared_ptr<Upload> old = handOver(next);
    try {
      if (stream_ && !stream_->running()) startStream();
    } catch (...) {
      finishThenTell(std::move(old), next, nullptr);
      done(std::current_exception());
      return;
    }
    finishThenTell(std::move(old), next, std::move(done));
    return;
  }
  // As a local switch: the old upload keeps everything up to the stop.
  if (stream_) stream_->stop();
  auto old = std::make_shared<std::shared_ptr<Upload>>();
  tuneThen(
      channel,
      [this, next, old] {
        *old = handOver(next);
        if (stream_) startStream();
      },
      finishingFirst(old, next, std::move(done)),
      [this] {
        if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
      },
      true);
}

void Recording::openAndStream(const std::string& fileName, const FileAccess* access) {
  createStream();

  const bool creates = !exists(fileName);
  platform::Result<int> fd =
      access ? access->openForCapture(fileName) : openCaptureDescriptor(fileName);
  if (!fd.ok())
    throw StringException(access ? fd.message() : "Cannot open file '" + fileName + "'");
  createdFile_ = creates ? fileName : std::string();
  (void)adoptFile(fd.value(), fileName);  // a new recording: no upload to replace
  capture_.resetTotal();
  try {
    startStream();
  } catch (...) {
    segmentOpen_ = false;  // nothing was recorded: no summary
    throw;
  }
  fileCheck_ = tuner_.loop().every(kFileCheckInterval, [this] { checkFile(); });
  startHealthTicks();
}

void Recording::tune(const std::string& channel) {
  if (channel.empty()) return;
  // Until the tuning has succeeded the box's channel is not known: a failure leaves it unknown,
  // so that a later switch to the old channel tunes again rather than trusting it.
  channel_.clear();
  tuner_.channelChange(device_, channel);
  channel_ = channel;
}

void Recording::switchTo(const std::string& channel, const std::string& fileName,
                         const FileAccess* access) {
  const int fd = openForSwitch(fileName, access);

  if (channel.empty() || channel == channel_) {
    if (const std::shared_ptr<Upload> replaced = adoptFile(fd, fileName)) finishUpload(*replaced);
    if (stream_ && !stream_->running()) startStream();
    return;
  }

  // The capture thread stops writing while the box changes channel; the old file keeps
  // everything up to the stop.
  if (stream_) stream_->stop();
  try {
    tune(channel);
  } catch (...) {
    ::close(fd);
    removeCreatedFile();
    if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
    throw;
  }
  if (const std::shared_ptr<Upload> replaced = adoptFile(fd, fileName)) finishUpload(*replaced);
  if (stream_) startStream();
}

int Recording::openForSwitch(const std::string& fileName, const FileAccess* access) {
  // A refused name is not looked up at all, not even to compare it with the open file.
  if (access)
    if (const platform::Status checked = access->check(fileName); !checked.ok())
      throw StringException(checked.message());
  // Opening truncates: the file being written must be refused before that.
  if (capture_.isOpenAs(fileName)) throw StringException("Already recording into " + fileName);
  const bool creates = !exists(fileName);
  platform::Result<int> fd =
      access ? access->openForCapture(fileName) : openCaptureDescriptor(fileName);
  if (!fd.ok()) {
    if (access && refusedByFileAccess(fd.status())) throw StringException(fd.message());
    throw StringException("Unable to open " + fileName);
  }
  createdFile_ = creates ? fileName : std::string();
  return fd.value();
}

std::shared_ptr<Upload> Recording::adoptFile(int fd, const std::string& fileName) {
  const std::string old = capture_.fileName();
  const int64_t oldBytes = capture_.adopt(fd, fileName);
  fileVanished_ = false;
  // A local file after an upload: the upload ends once the file takes the packets (and
  // handOver sums it up).
  if (upload_) {
    std::shared_ptr<Upload> replaced = handOver(nullptr);
    beginSegment();
    return replaced;
  }
  if (oldBytes >= 0) endSegment(old, false, oldBytes);
  beginSegment();
  return nullptr;
}

void Recording::checkFile() {
  if (fileVanished_ || !capture_.unlinked()) return;
  fileVanished_ = true;
  const std::string line =
      "Capture file " + capture_.fileName() + " was deleted while being recorded into\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Recording::startStream() {
  const platform::Status started = stream_->start();
  if (!started.ok())
    throw StringException("Could not start the stream of " + device_.name() + ": " +
                          started.message());
  health_.streamStarted();
}

void Recording::checkStreamThen(Done done) {
  const int32_t checkMs = tuner_.settings().streamCheckMs;
  if (checkMs <= 0) {
    createdFile_.clear();
    done(nullptr);
    return;
  }
  checkStart_ = health();
  checking_ = true;
  refused_ = false;
  checkDone_ = done;
  waitingDone_ = std::move(done);  // told "Not Recording" if the recording ends first
  // The capture thread says when the program has come; the loop's thread looks for itself.
  health_.watchForProgram([&loop = tuner_.loop(), this, alive = std::weak_ptr<const bool>(alive_)] {
    loop.post([this, alive] {
      if (!alive.expired()) streamProved();
    });
  });
  checkTimer_ = tuner_.loop().after(std::chrono::milliseconds(checkMs), [this] { endCheck(true); });
}

void Recording::streamProved() {
  if (checking_) endCheck(false);
}

void Recording::endCheck(bool deadline) {
  // What came since the check began; the program and the moment's state are now's.
  const HealthFigures during = health().since(checkStart_);
  const avs::StreamInspector::Report& stream = during.stream;
  std::string refusal;
  if (stream.presentProgram() == nullptr || stream.encryptedNow) {
    if (!deadline) return;  // not proved after all (the stream changed since): wait on
    const std::string box = device_.name();
    if (stream.packets == 0)
      refusal = "No stream from " + box + " on channel " + channel_;
    else if (stream.encryptedNow || encryptedPackets(stream) > 0)
      refusal = "Channel " + channel_ + " of " + box + " is copy-protected";
    else
      refusal = "No program in the stream of " + box + " on channel " + channel_;
  }
  checking_ = false;
  checkTimer_.cancel();
  health_.stopWatching();
  waitingDone_ = nullptr;
  Done told = std::exchange(checkDone_, nullptr);
  if (refusal.empty()) {
    createdFile_.clear();
    told(nullptr);
    return;
  }
  logLine(refusal + ": " + std::to_string(stream.packets) + " packets in " +
          std::to_string(tuner_.settings().streamCheckMs) + " ms, " +
          std::to_string(stream.nullPackets) + " of them null, " + avs::programText(stream) +
          (stream.encryptedNow ? ", encrypted" : ""));
  // Nothing more goes into the refused destination; a file this command made goes.
  refused_ = true;
  if (stream_) stream_->stop();
  segmentOpen_ = false;
  if (!createdFile_.empty() && capture_.isOpenAs(createdFile_)) {
    removeCreatedFile();
    capture_.close();
  }
  createdFile_.clear();
  told(std::make_exception_ptr(StringException(refusal)));
}

void Recording::removeCreatedFile() {
  if (createdFile_.empty()) return;
  if (::unlink(createdFile_.c_str()) != 0)
    logLine("Could not remove " + createdFile_ + ": " + std::strerror(errno));
  createdFile_.clear();
}

void Recording::startHealthTicks() {
  if (healthTick_.pending()) return;
  tickHealth();  // the first reading sets where the episodes count from
  healthTick_ = tuner_.loop().every(std::chrono::seconds(1), [this] { tickHealth(); });
}

void Recording::tickHealth() {
  // A stream stopped on purpose (a switch retuning, a refusal) says nothing of the box.
  if (!streaming()) return;
  for (const std::string& line : faults_.observe(health(), tuner_.loop().now(), channel_))
    logLine(line);
}

void Recording::beginSegment() {
  segmentStart_ = health();
  segmentBegan_ = tuner_.loop().now();
  segmentOpen_ = true;
}

void Recording::endSegment(const std::string& name, bool upload, int64_t bytes) {
  if (!segmentOpen_) return;
  segmentOpen_ = false;
  const HealthFigures figures = health().since(segmentStart_);
  const loop::Duration took = tuner_.loop().now() - segmentBegan_;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f s", std::chrono::duration<double>(took).count());
  const avs::StreamInspector::Report& stream = figures.stream;
  const std::string summary =
      std::string("Recorded ") + (upload ? "upload '" : "file '") + name + "' from " +
      device_.name() + " on channel " + (channel_.empty() ? "-" : channel_) + ": " + duration +
      ", " + std::to_string(bytes) + " bytes, " + std::to_string(stream.packets) + " packets, " +
      avs::programText(stream) + ", " + lossText(figures) + ", " +
      std::to_string(stream.continuityErrors) + " continuity errors, " +
      std::to_string(figures.busResets) + " bus resets, " + std::to_string(figures.reconnects) +
      " reconnects, " + std::to_string(encryptedPackets(stream)) + " encrypted packets";
  logProgress(summary);
  if (onSummary_) onSummary_(summary);
}

void Recording::onDeviceMessage(avs::DeviceMessage message) {
  // A box back on the bus whose stream flows again keeps its stream: only the channel may be
  // wrong.
  if (message == avs::DeviceMessage::kStreamSilent)
    recover("no data from the box after reconnecting", true);
  else
    recover("the box is back on the bus", false);
}

void Recording::recover(const std::string& why, bool remake) {
  // A command's step in progress tunes or restarts the stream itself; a recording that was not
  // tuned has no channel to tune again.
  if (recovering_ || waiting() || refused_ || channel_.empty() || !stream_) return;
  const std::string channel = channel_;
  logLine(device_.name() + ": " + why + ": tuning channel " + channel + " again");
  recovering_ = true;
  tuner_.sendChannel(device_, channel, [this, channel, remake](std::exception_ptr failure) {
    if (failure) {
      recovering_ = false;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logLine(device_.name() + ": could not tune channel " + channel + " again: " + e.what());
      }
      return;
    }
    // A stream that is to go on unless it stays silent is given two seconds to show it flows.
    const loop::Duration wait =
        remake ? tuner_.channelChangeDelay()
               : std::max<loop::Duration>(tuner_.channelChangeDelay(), std::chrono::seconds(2));
    recoverTimer_ = tuner_.loop().after(wait, [this, channel, remake] {
      recovering_ = false;
      if (!remake && health().quietMs < 1000) {
        logLine(device_.name() + ": the stream goes on on channel " + channel);
        return;
      }
      stream_->stop();
      health_.restart();
      const platform::Status started = stream_->start();
      if (!started.ok()) {
        logLine(device_.name() + ": could not make the stream anew on channel " + channel + ": " +
                started.message());
        return;
      }
      health_.streamStarted();
      logLine(device_.name() + ": stream made anew on channel " + channel);
    });
  });
}

void Recording::cancelRecovery() {
  if (!recovering_) return;
  recovering_ = false;
  recoverTimer_.cancel();
  tuner_.cancelSendChannel();
}

}  // namespace recording
