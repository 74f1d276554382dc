#include "platform/avs/virtual/virtual_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/avs/virtual/synthetic_stream.h"

namespace vbox {

namespace {
using Clock = std::chrono::steady_clock;
constexpr double kBatchSeconds = 0.040;
constexpr double kBitsPerPacket = kPacketSize * 8;
// Further behind than this (a slow receiver), the box does not rush to catch up: like a real
// box it keeps its pace from now on. It loses nothing either way: numbering goes on.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
}  // namespace

VirtualStream::VirtualStream(const CableBoxModel& model, const avs::StreamHandlers& handlers,
                             uint64_t bitsPerSecond, std::FILE* source, std::shared_ptr<AvcLog> log,
                             bool refuseStart)
    : model_(model),
      handlers_(handlers),
      bitsPerSecond_(bitsPerSecond),
      source_(source),
      log_(std::move(log)),
      refuseStart_(refuseStart),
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

void VirtualStream::run() {
  Clock::time_point start = Clock::now();
  uint64_t sent = 0;  // since `start`
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) return;
    }
    size_t count = fill(batchSize_);
    if (count > 0) {
      if (handlers_.onPackets)
        handlers_.onPackets(std::span<const uint8_t>(buffer_.data(), count * kPacketSize), 0);
      sent += count;
    }
    Clock::time_point deadline;
    if (bitsPerSecond_ == 0) {
      if (count > 0) continue;
      deadline = Clock::now() + std::chrono::milliseconds(10);  // an emptied source: idle
    } else {
      auto due = std::chrono::duration<double>(static_cast<double>(sent) * kBitsPerPacket /
                                               static_cast<double>(bitsPerSecond_));
      deadline = start + std::chrono::duration_cast<Clock::duration>(due);
      Clock::time_point now = Clock::now();
      if (now - deadline > kMaxLag) {
        start += now - deadline;
        deadline = now;
      }
      if (count == 0) deadline = std::max(deadline, now + std::chrono::milliseconds(10));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return stopRequested_; });
  }
}

size_t VirtualStream::fill(size_t count) {
  if (source_) return fillFromSource(count);
  uint32_t channel = model_.channel();
  for (size_t i = 0; i < count; ++i)
    syntheticPacket(nextIndex_++, channel, buffer_.data() + i * kPacketSize);
  return count;
}

// Reads whole packets, going back to the start of the file at its end. A partial packet at the
// end (should the file have changed since it was checked) is skipped.
size_t VirtualStream::fillFromSource(size_t count) {
  size_t filled = 0;
  bool justRewound = false;
  while (filled < count) {
    size_t want = (count - filled) * kPacketSize;
    size_t got = std::fread(buffer_.data() + filled * kPacketSize, 1, want, source_);
    filled += got / kPacketSize;
    if (got == want) break;
    if (justRewound && got < kPacketSize) break;  // the file holds no whole packet any more
    std::rewind(source_);
    justRewound = true;
  }
  return filled;
}

}  // namespace vbox
