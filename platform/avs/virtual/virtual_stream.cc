#include "platform/avs/virtual/virtual_stream.h"

#include <algorithm>
#include <cmath>

#include "platform/avs/virtual/synthetic_stream.h"
#include "platform/avs/virtual/ts_file.h"

namespace vbox {

namespace {
constexpr double kBatchSeconds = 0.040;
constexpr double kBitsPerPacket = kPacketSize * 8;
// Further behind than this (a slow receiver), the box does not rush to catch up: like a real
// box it keeps its pace from now on. It loses nothing either way: numbering goes on.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
// How long the box idles when its source file gives no packet.
constexpr auto kIdle = std::chrono::milliseconds(10);
}  // namespace

VirtualStream::VirtualStream(const CableBoxModel& model, const avs::StreamHandlers& handlers,
                             const VirtualBoxOptions& options, std::FILE* source)
    : model_(model),
      handlers_(handlers),
      bitsPerSecond_(options.bitsPerSecond),
      protectedChannels_(options.protectedChannels),
      protectAfter_(options.protectAfter),
      emptyChannels_(options.emptyChannels),
      sourceDir_(options.sourceDir),
      source_(source),
      log_(options.avclog),
      now_(options.now),
      refuseStart_(options.failStream),
      buffer_(kMaxBatch * kPacketSize) {
  if (bitsPerSecond_ == 0) {
    batchSize_ = kMaxBatch;
  } else {
    double perBatch =
        std::round(static_cast<double>(bitsPerSecond_) / kBitsPerPacket * kBatchSeconds);
    batchSize_ = static_cast<size_t>(std::clamp(perBatch, 1.0, static_cast<double>(kMaxBatch)));
  }
}

VirtualStream::~VirtualStream() {
  stop();
  if (source_) std::fclose(source_);
  if (channelFile_) std::fclose(channelFile_);
}

platform::Status VirtualStream::start() {
  if (running_) return platform::Status::success();
  if (refuseStart_) {
    if (log_) log_->write("stream start refused");
    return platform::Status::failure("stream could not start");
  }
  if (log_) log_->write("stream start");
  stopRequested_ = false;
  running_ = true;
  thread_ = std::thread(&VirtualStream::run, this);
  return platform::Status::success();
}

void VirtualStream::stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  thread_.join();
  running_ = false;
  if (log_) log_->write("stream stop");
}

bool VirtualStream::waitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_until(lock, deadline, [this] { return stopRequested_; });
  return !stopRequested_;
}

VirtualStream::Clock::time_point VirtualStream::boxNow() const {
  return now_ ? now_() : Clock::now();
}

void VirtualStream::run() {
  Clock::time_point start = Clock::now();
  enterChannel(model_.channel(), boxNow());
  uint64_t sent = 0;  // since `start`
  for (;;) {
    if (bitsPerSecond_ == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) return;
    } else {
      // A batch leaves when the box has had the time to send it, as a real box's first packets
      // come a while after its transmission began.
      auto due =
          std::chrono::duration<double>(static_cast<double>(sent + batchSize_) * kBitsPerPacket /
                                        static_cast<double>(bitsPerSecond_));
      Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(due);
      Clock::time_point now = Clock::now();
      if (now - deadline > kMaxLag) {
        start += now - deadline;
        deadline = now;
      }
      if (!waitUntil(deadline)) return;
    }
    Clock::time_point now = boxNow();
    uint32_t channel = model_.channel();
    if (channel != channel_) enterChannel(channel, now);
    uint8_t sy = 0;
    size_t count = fill(batchSize_, now, &sy);
    if (count == 0) {
      if (!waitUntil(Clock::now() + kIdle)) return;  // an emptied source file
      continue;
    }
    if (handlers_.onPackets)
      handlers_.onPackets(std::span<const uint8_t>(buffer_.data(), count * kPacketSize), sy);
    sent += count;
  }
}

void VirtualStream::enterChannel(uint32_t channel, Clock::time_point now) {
  channel_ = channel;
  clearUntil_ = now + protectAfter_;
  continuity_.reset();
  if (sourceDir_.empty()) return;
  if (channelFile_) {
    std::fclose(channelFile_);
    channelFile_ = nullptr;
  }
  std::string path = sourceDir_ + "/" + std::to_string(channel) + ".ts";
  if (checkTsFile(path, nullptr)) channelFile_ = std::fopen(path.c_str(), "rb");
  if (log_) log_->write("stream source " + (channelFile_ ? path : std::string("synthetic")));
}

size_t VirtualStream::fill(size_t count, Clock::time_point now, uint8_t* sy) {
  *sy = 0;
  if (emptyChannels_.count(channel_)) {
    for (size_t i = 0; i < count; ++i) nullPacket(nextIndex_++, buffer_.data() + i * kPacketSize);
    return count;
  }
  const bool encrypt = protectedChannels_.count(channel_) && now >= clearUntil_;
  if (encrypt) *sy = kProtectedSy;
  if (std::FILE* file = channelFile_ ? channelFile_ : source_) {
    size_t filled = fillFromFile(file, count);
    if (filled > 0 || file == source_) {
      if (encrypt)
        for (size_t i = 0; i < filled; ++i) scrambleTsPacket(buffer_.data() + i * kPacketSize);
      return filled;
    }
    // The channel's file holds no whole packet any more: the channel falls back.
    std::fclose(channelFile_);
    channelFile_ = nullptr;
    if (log_) log_->write("stream source synthetic");
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* packet = buffer_.data() + i * kPacketSize;
    syntheticPacket(nextIndex_++, channel_, packet);
    if (encrypt) scramblePacket(packet);
  }
  return count;
}

// Reads whole packets, going back to the start of the file at its end. A partial packet at the
// end (should the file have changed since it was checked) is skipped.
size_t VirtualStream::fillFromFile(std::FILE* file, size_t count) {
  size_t filled = 0;
  bool justRewound = false;
  while (filled < count) {
    size_t want = (count - filled) * kPacketSize;
    size_t got = std::fread(buffer_.data() + filled * kPacketSize, 1, want, file);
    for (size_t i = filled; i < filled + got / kPacketSize; ++i)
      continuity_.fix(buffer_.data() + i * kPacketSize);
    filled += got / kPacketSize;
    if (got == want) break;
    if (justRewound && got < kPacketSize) break;  // the file holds no whole packet any more
    std::rewind(file);
    continuity_.rewound();
    justRewound = true;
  }
  return filled;
}

}  // namespace vbox
