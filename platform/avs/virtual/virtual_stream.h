// The virtual box's packet stream: a thread of its own that hands batches of packets (one
// contiguous span each) to the handlers, about every 40 ms, paced to the box's rate by a
// monotonic deadline.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/avs/backend.h"
#include "platform/avs/virtual/avc_log.h"
#include "platform/avs/virtual/cable_box_model.h"

namespace vbox {

class VirtualStream : public avs::backend::Stream {
 public:
  // The most packets handed over in one call.
  static constexpr size_t kMaxBatch = 2048;

  // Streams the synthetic stream of `model`'s channel, or `source` (an open file, owned) in a
  // loop when it is not null. bitsPerSecond 0: as fast as the receiver takes them.
  // refuseStart: every start fails (a box whose isochronous transmission never begins).
  VirtualStream(const CableBoxModel& model, const avs::StreamHandlers& handlers,
                uint64_t bitsPerSecond, std::FILE* source, std::shared_ptr<AvcLog> log,
                bool refuseStart = false);
  ~VirtualStream() override;

  // Logs "stream start" and starts the delivery thread; succeeds at once when already running.
  // With refuseStart logs "stream start refused" and fails.
  platform::Status start() override;
  // Ends the delivery thread (waiting for a running deliver) and logs "stream stop"; nothing
  // when not running.
  void stop() override;

 private:
  void run();
  // Fills the first `count` packets of the batch; returns how many it filled.
  size_t fill(size_t count);
  size_t fillFromSource(size_t count);

  const CableBoxModel& model_;
  const avs::StreamHandlers& handlers_;
  const uint64_t bitsPerSecond_;
  std::FILE* source_;
  std::shared_ptr<AvcLog> log_;
  const bool refuseStart_;
  size_t batchSize_;

  // The next packet's number: it goes on across stop and start, so nothing is skipped.
  uint64_t nextIndex_ = 0;
  std::vector<uint8_t> buffer_;  // kMaxBatch packets, made once

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace vbox
