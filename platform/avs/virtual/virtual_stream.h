// The virtual box's packet stream: a thread of its own that hands batches of packets (one
// contiguous span each) to the handlers, about every 40 ms, paced to the box's rate by a
// monotonic deadline. Each batch is made for the channel the model is tuned to at that moment:
// the synthetic stream, a TS file, only null packets (a channel without signal), each of them
// encrypted on a copy-protected channel. The pacing keeps the steady clock; the clear time of a
// protected channel is the box's time (options.now), as its other timed modes are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/avs/backend.h"
#include "platform/avs/virtual/avc_log.h"
#include "platform/avs/virtual/cable_box_model.h"
#include "platform/avs/virtual/ts_file.h"
#include "platform/avs/virtual/virtual_box_options.h"

namespace vbox {

class VirtualStream : public avs::backend::Stream {
 public:
  // The most packets handed over in one call.
  static constexpr size_t kMaxBatch = 2048;

  // Streams what `options` say for `model`'s channel: its rate, protected and empty channels,
  // source directory, avclog and fail=stream (every start fails: a box whose isochronous
  // transmission never begins). `source` (an open file, owned) is played in a loop instead of
  // the synthetic stream when it is not null (options.source opened by the caller, so that it
  // can refuse the stream).
  VirtualStream(const CableBoxModel& model, const avs::StreamHandlers& handlers,
                const VirtualBoxOptions& options, std::FILE* source);
  ~VirtualStream() override;

  // Logs "stream start" and starts the delivery thread; succeeds at once when already running.
  // The first batch follows one batch interval later (at once with rate=max).
  // With refuseStart logs "stream start refused" and fails.
  platform::Status start() override;
  // Ends the delivery thread (waiting for a running deliver) and logs "stream stop"; nothing
  // when not running.
  void stop() override;

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  // The box's time.
  Clock::time_point boxNow() const;
  // Waits until `deadline`; false when a stop was asked for first.
  bool waitUntil(Clock::time_point deadline);
  // Takes `channel` as tuned from box time `now` on: its clear time on a protected channel starts,
  // and with a source directory its file is looked up (and the choice logged).
  void enterChannel(uint32_t channel, Clock::time_point now);
  // Fills the first `count` packets of the batch for the channel entered, as at box time `now`;
  // returns how many it filled and sets *sy to the batch's isochronous sy.
  size_t fill(size_t count, Clock::time_point now, uint8_t* sy);
  size_t fillFromFile(std::FILE* file, size_t count);

  const CableBoxModel& model_;
  const avs::StreamHandlers& handlers_;
  const uint64_t bitsPerSecond_;
  const std::set<uint32_t> protectedChannels_;
  const std::chrono::milliseconds protectAfter_;
  const std::set<uint32_t> emptyChannels_;
  const std::string sourceDir_;
  std::FILE* source_;
  std::shared_ptr<AvcLog> log_;
  const std::function<Clock::time_point()> now_;  // empty: the steady clock
  const bool refuseStart_;
  size_t batchSize_;

  // The next synthetic (or null) packet's number: it goes on across stop and start, so nothing
  // is skipped.
  uint64_t nextIndex_ = 0;
  std::vector<uint8_t> buffer_;  // kMaxBatch packets, made once
  // The delivery thread's view of the channel, set by enterChannel.
  uint32_t channel_ = 0;
  Clock::time_point clearUntil_{};    // protected channels are sent clear before this
  std::FILE* channelFile_ = nullptr;  // the source directory's file of channel_, owned
  ContinuityAcrossLoops continuity_;  // of the file being played

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace vbox
