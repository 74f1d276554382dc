// One recording: the open and powered device, its stream and the capture file.
#include "recording/recording.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/string_exception.h"

namespace recording {

Recording::Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize, FileWriter& writer)
    : tuner_(tuner),
      device_(device),
      capture_(ringSize, tuner.loop().clock(), writer),
      finishing_(tuner.loop()) {
  if (!tuner_.open(device_).ok()) throw StringException("Could not open device " + device_.name());
}

Recording::~Recording() {
  fileCheck_.cancel();
  if (waiting() && waitingDone_) {
    settle_.cancel();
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
  device_.close();
  capture_.close();
  if (upload_) (void)upload_->finish().ok();  // a failure was said by the upload itself
  upload_.reset();
}

namespace {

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
            std::move(started));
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
        if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
      });
}

void Recording::tuneThen(const std::string& channel, std::function<void()> rest, Done done,
                         std::function<void()> undo) {
  if (channel.empty()) {
    settleThen(channel, std::move(rest), std::move(done));
    return;
  }
  // Unknown until the box has settled on it, as in tune().
  channel_.clear();
  // Told "Not Recording" if the recording ends between the keys.
  waitingDone_ = done;
  keying_ = true;
  tuner_.sendChannel(device_, channel,
                     [this, channel, rest = std::move(rest), done = std::move(done),
                      undo = std::move(undo)](std::exception_ptr failure) mutable {
                       keying_ = false;
                       waitingDone_ = nullptr;
                       if (failure) {
                         if (undo) undo();
                         done(failure);
                         return;
                       }
                       settleThen(channel, std::move(rest), std::move(done));
                     });
}

void Recording::settleThen(const std::string& channel, std::function<void()> rest, Done done) {
  const loop::Duration delay =
      channel.empty() ? loop::Duration::zero() : tuner_.channelChangeDelay();
  if (delay > loop::Duration::zero()) waitingDone_ = done;
  // `done` goes last and may end this recording, so it is taken out of the callback first.
  auto finish = [this, channel, rest = std::move(rest), done = std::move(done)]() mutable {
    Done told = std::move(done);
    waitingDone_ = nullptr;
    if (!channel.empty()) channel_ = channel;
    std::exception_ptr failure;
    try {
      rest();
    } catch (...) {
      failure = std::current_exception();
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
  handlers.onPackets = [this](std::span<const uint8_t> packets, uint8_t) {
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
    capture_.count(message, count);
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
  if (!old && upload_) capture_.close();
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

uint64_t Recording::lostPackets() const {
  uint64_t lost = capture_.lostPacketCount() + uploadLostBefore_;
  if (retiring_) lost += retiring_->lostPackets();
  if (upload_) lost += upload_->lostPackets();
  return lost;
}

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
              startStream();
            },
            std::move(started));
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
      });
}

void Recording::openAndStream(const std::string& fileName, const FileAccess* access) {
  createStream();

  platform::Result<int> fd =
      access ? access->openForCapture(fileName) : openCaptureDescriptor(fileName);
  if (!fd.ok())
    throw StringException(access ? fd.message() : "Cannot open file '" + fileName + "'");
  (void)adoptFile(fd.value(), fileName);  // a new recording: no upload to replace
  capture_.resetTotal();
  startStream();
  fileCheck_ = tuner_.loop().every(kFileCheckInterval, [this] { checkFile(); });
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
    if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
    throw;
  }
  if (const std::shared_ptr<Upload> replaced = adoptFile(fd, fileName)) finishUpload(*replaced);
  if (stream_) startStream();
}

int Recording::openForSwitch(const std::string& fileName, const FileAccess* access) const {
  // A refused name is not looked up at all, not even to compare it with the open file.
  if (access)
    if (const platform::Status checked = access->check(fileName); !checked.ok())
      throw StringException(checked.message());
  // Opening truncates: the file being written must be refused before that.
  if (capture_.isOpenAs(fileName)) throw StringException("Already recording into " + fileName);
  platform::Result<int> fd =
      access ? access->openForCapture(fileName) : openCaptureDescriptor(fileName);
  if (!fd.ok()) {
    if (access && refusedByFileAccess(fd.status())) throw StringException(fd.message());
    throw StringException("Unable to open " + fileName);
  }
  return fd.value();
}

std::shared_ptr<Upload> Recording::adoptFile(int fd, const std::string& fileName) {
  capture_.adopt(fd, fileName);
  fileVanished_ = false;
  // A local file after an upload: the upload ends once the file takes the packets.
  return upload_ ? handOver(nullptr) : nullptr;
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
}

}  // namespace recording
