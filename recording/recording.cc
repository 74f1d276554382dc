// One recording: the open and powered device, its stream and the capture file.
#include "recording/recording.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/string_exception.h"

namespace recording {

Recording::Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize, FileWriter& writer)
    : tuner_(tuner), device_(device), capture_(ringSize, tuner.loop().clock(), writer) {
  if (!tuner_.open(device_).ok()) throw StringException("Could not open device " + device_.name());
  // Asks first, sends ON only to a box that is off, and waits for a booting box to answer.
  tuner_.switchOn(device_);
}

Recording::~Recording() {
  fileCheck_.cancel();
  if (settle_.pending() && waitingDone_) {
    settle_.cancel();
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

// FileAccess names the file first ("File '<name>' is ...", "File name ...") when it refuses a
// name or what lies under it, and says "Cannot ..." when the system could not open or create
// it.
bool refusedByFileAccess(const platform::Status& status) {
  return status.message().rfind("File ", 0) == 0;
}

}  // namespace

void Recording::start(const std::string& channel, const std::string& fileName,
                      const FileAccess* access) {
  tune(channel);
  openAndStream(fileName, access);
}

void Recording::start(const std::string& channel, const std::string& fileName,
                      const FileAccess* access, Done done) {
  tuneThen(
      channel, [this, fileName, access] { openAndStream(fileName, access); }, std::move(done));
}

void Recording::tune(const std::string& channel, Done done) {
  tuneThen(
      channel, [] {}, std::move(done));
}

void Recording::switchTo(const std::string& channel, const std::string& fileName,
                         const FileAccess* access, Done done) {
  int fd = -1;
  try {
    fd = openForSwitch(fileName, access);
    if (channel.empty() || channel == channel_) {
      adoptFile(fd, fileName);
      if (stream_ && !stream_->running()) startStream();
      fd = -1;
    }
  } catch (...) {
    done(std::current_exception());
    return;
  }
  if (fd < 0) {
    done(nullptr);
    return;
  }
  // As the synchronous switch: the old file keeps everything up to the stop.
  if (stream_) stream_->stop();
  switchFd_ = fd;
  tuneThen(
      channel,
      [this, fileName] {
        adoptFile(std::exchange(switchFd_, -1), fileName);
        if (stream_) startStream();
      },
      std::move(done),
      [this] {
        ::close(std::exchange(switchFd_, -1));
        if (stream_) (void)stream_->start().ok();  // the tuning's failure is the one to report
      });
}

void Recording::tuneThen(const std::string& channel, std::function<void()> rest, Done done,
                         std::function<void()> undo) {
  if (!channel.empty()) {
    try {
      // Unknown until the box has settled on it, as in tune().
      channel_.clear();
      tuner_.sendChannel(device_, channel);
    } catch (...) {
      if (undo) undo();
      done(std::current_exception());
      return;
    }
  }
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
  handlers.onPackets = [this](std::span<const uint8_t> packets) {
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

void Recording::handOver(std::shared_ptr<Upload> next) {
  std::shared_ptr<Upload> old;
  {
    std::lock_guard<std::mutex> lock(uploadMutex_);
    old = std::exchange(upload_, std::move(next));
  }
  // The old file's data and CLOSE go before anything of the new file's is opened.
  if (old) {
    if (const platform::Status finished = old->finish(); !finished.ok())
      std::cerr << "Upload of " << old->fileName() << " did not finish: " << finished.message()
                << std::endl;
  } else if (upload_) {
    capture_.close();
  }
}

void Recording::startUpload(const std::string& channel, std::unique_ptr<Upload> upload, Done done) {
  tuneThen(
      channel,
      [this, next = std::shared_ptr<Upload>(std::move(upload))] {
        createStream();
        next->start();
        handOver(next);
        capture_.resetTotal();
        startStream();
      },
      std::move(done));
}

void Recording::switchToUpload(const std::string& channel, std::unique_ptr<Upload> upload,
                               Done done) {
  const auto move = [this, next = std::shared_ptr<Upload>(std::move(upload))] {
    handOver(next);
    if (const platform::Status opened = next->open(std::chrono::seconds(5)); !opened.ok())
      std::cerr << "Upload of " << next->fileName() << " not open yet: " << opened.message()
                << std::endl;
  };
  if (channel.empty() || channel == channel_) {
    try {
      move();
      if (stream_ && !stream_->running()) startStream();
    } catch (...) {
      done(std::current_exception());
      return;
    }
    done(nullptr);
    return;
  }
  // As a local switch: the old upload keeps everything up to the stop.
  if (stream_) stream_->stop();
  tuneThen(
      channel,
      [this, move] {
        move();
        if (stream_) startStream();
      },
      std::move(done),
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
  adoptFile(fd.value(), fileName);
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
    adoptFile(fd, fileName);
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
  adoptFile(fd, fileName);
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

void Recording::adoptFile(int fd, const std::string& fileName) {
  capture_.adopt(fd, fileName);
  fileVanished_ = false;
  // A local file after an upload: the upload ends once the file takes the packets.
  if (upload_) handOver(nullptr);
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
