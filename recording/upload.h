// A recording sent to the media server's upload port instead of a local file: WRITEOPEN, then
// WRITE <offset> <length> and the bytes, then CLOSE.
//
// write() runs on the stream's capture thread for every batch and never waits for the network:
// the packets go into a bounded queue of whole packets that a sender thread of the upload's own
// drains. Packets that do not fit are counted as lost, with one line on standard error when the
// loss begins and one with the count when the queue takes packets again. The sender connects,
// opens the file and sends the queue in WRITEs; a refusal (NON_MEDIA) or a connection that fails
// or is lost is reported once until the file is open again, and retried every retryInterval.
// After a reconnect the file is opened again (the server never truncates it) and the upload goes
// on where the server's file ends, from the bytes the queue still holds.
//
// Offsets are logical for a plain file. A ring (ringSize > 0) is wrapped here, as a local
// circular file is: a byte at logical offset n goes to n modulo the ring size, and a WRITE that
// would cross the ring's end is split in two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/result.h"

namespace recording {

// Where the media server takes uploads: the address of the command connection's peer and the
// `mediaserverport` setting.
struct UploadEndpoint {
  std::string address;  // an IPv4 or IPv6 literal
  uint16_t port = 7818;
};

// How long an upload waits, and how often it tries again (tests make them short).
struct UploadTiming {
  using Duration = std::chrono::steady_clock::duration;
  Duration retryInterval = std::chrono::seconds(2);  // between failed attempts to open
  Duration connectTimeout = std::chrono::seconds(2);
  Duration replyTimeout = std::chrono::seconds(5);    // for OK, NON_MEDIA and SIZE's answer
  Duration destroyTimeout = std::chrono::seconds(1);  // what the destructor gives finish()
  // A connection that takes no byte for this long is given up and made again.
  Duration stallTimeout = std::chrono::seconds(30);
};

class Upload {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // About four seconds of a 38.8 Mbit/s stream: room for the server's pauses (a disk flush, a
  // reconnect after a dropped connection, which waits up to connectTimeout) without losing
  // packets, while ten boxes' queues still stay near 200 MiB at most.
  static constexpr size_t kDefaultQueueBytes = 20u << 20;
  // Bytes per WRITE at most (about 50 ms of stream): a queue that has filled goes out in few
  // WRITEs, and bytesHandedOver still moves in small steps.
  static constexpr size_t kMaxWriteBytes = 256u << 10;

  using Timing = UploadTiming;
  // Gets each report line (without its line end); standard error when none is given. Called on
  // the capture thread (loss) and on the sender thread (connection), never with a lock held.
  using Reporter = std::function<void(const std::string& line)>;

  // Nothing is connected before start() or open(); write() queues from the first batch on.
  // `fileName` goes to WRITEOPEN exactly as given; `uploadId` is the ID the server granted;
  // `ringSize` > 0 makes the file a ring; `queueBytes` is cut to whole packets (one at least).
  Upload(UploadEndpoint endpoint, std::string fileName, uint32_t uploadId, int64_t ringSize,
         size_t queueBytes = kDefaultQueueBytes, Timing timing = {}, Reporter report = nullptr);
  // finish(timing.destroyTimeout) once started, so that the thread ends in bounded time.
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Starts the sender: it connects and opens the file, retrying until finish(). Returns at once;
  // later calls do nothing.
  void start();
  // start(), then waits at most `timeout` for the first attempt's outcome: success when the
  // server answered OK, else why not (the sender goes on retrying). For a switch: the old
  // upload's finish() first, then the new one's open(), then the answer.
  platform::Status open(Duration timeout);

  // Capture thread: queues whole 188-byte packets. False when some did not fit (counted lost).
  // Never blocks on the network; after finish() every packet is lost.
  bool write(std::span<const uint8_t> packets);

  // Sends everything queued, then CLOSE, waits for OK and says QUIT; at most `timeout` in all
  // (starts the sender if need be). Packets written afterwards are lost. Success when the server
  // acknowledged the CLOSE after the last byte; else what went wrong (the queue's rest is lost).
  // A second call returns the first one's outcome.
  platform::Status finish(Duration timeout = std::chrono::seconds(5));

  // Bytes the server has been given, fully written to the socket (logical: a ring's count goes
  // on past the ring's size). What GET_FILE_SIZE answers. Any thread.
  int64_t bytesHandedOver() const { return handedOver_.load(std::memory_order_relaxed); }
  // Packets handed to write() that were never queued.
  uint64_t lostPackets() const { return lostPackets_.load(std::memory_order_relaxed); }
  // Whether the file is open on the current connection (WRITEOPEN answered OK).
  bool isOpen() const { return open_.load(std::memory_order_relaxed); }
  const std::string& fileName() const { return fileName_; }
  uint32_t uploadId() const { return uploadId_; }
  int64_t ringSize() const { return ringSize_; }

 private:
  class Connection;
  enum class Outcome { kNone, kOpened, kFailed };

  void run();
  // The sender's steps; false when the connection is gone (or the upload is aborted).
  bool connectAndOpen(std::unique_ptr<Connection>& connection, std::string& failure);
  bool sendQueued(Connection& connection, std::string& failure);
  bool closeFile(Connection& connection, std::string& failure);
  void resumeAfterReconnect(Connection& connection);
  void connectionFailed(const std::string& failure);
  // Waits on the wake descriptor up to `until` or until woken; false when aborted.
  bool sleepUntil(std::chrono::steady_clock::time_point until);
  void wake();
  void report(const std::string& line) const;
  std::string describe() const;

  const UploadEndpoint endpoint_;
  const std::string fileName_;
  const uint32_t uploadId_;
  const int64_t ringSize_;
  const Timing timing_;
  const Reporter reporter_;
  const size_t capacity_;  // a whole number of packets
  const std::unique_ptr<uint8_t[]> queue_;
  int wakeFd_ = -1;  // an eventfd: data, finish or abort for a sender in poll()

  // The queue holds the logical bytes [retained_, end_) at their offset modulo capacity_:
  // [sent_, end_) waits for the sender; [retained_, sent_) went to a socket already and stays
  // until the room is needed, so that a reconnect can send again what a lost connection lost.
  mutable std::mutex mutex_;
  std::condition_variable outcomeChanged_;
  int64_t retained_ = 0;
  int64_t sent_ = 0;
  int64_t end_ = 0;
  bool accepting_ = true;  // false from finish() on
  bool losing_ = false;    // a loss episode runs
  bool failing_ = false;   // an episode of refusals or failed connections runs
  uint64_t lostInEpisode_ = 0;
  Outcome firstOutcome_ = Outcome::kNone;
  std::string firstFailure_;
  bool started_ = false;
  bool finished_ = false;  // the sender is done
  std::string finishFailure_;
  std::thread sender_;

  std::atomic<bool> finishing_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> sleeping_{false};  // the sender waits for data: write() wakes it
  std::atomic<bool> open_{false};
  std::atomic<int64_t> handedOver_{0};
  std::atomic<uint64_t> lostPackets_{0};
};

}  // namespace recording
