// A receiver stream from one output plug of a unit: a CMP connection to this machine (cmp.h),
// isochronous reception on a handle and a thread of its own with about a second of kernel
// buffer, the IEC 61883-4 packets taken apart here (so that a gap in the CIP data block counter
// is reported as lost packets), and a delivery thread that hands the packets to the stream's
// handlers through a bounded queue, so that a slow disk does not stall reception. A watchdog
// (run by the bus thread) mends a connection that delivers nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/avs/backend.h"
#include "platform/avs/linux/cip.h"
#include "platform/avs/linux/cmp.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

class LinuxStream : public backend::Stream {
 public:
  // Connects plug `plug` of the unit to this machine (when that cannot be done now, start()
  // tries again and fails with the reason). `owner` (may be null) is told when a bus reset's damage
  // to the connection has been repaired; `name` names the unit in log lines.
  static Result<std::unique_ptr<backend::Stream>> create(std::shared_ptr<NodeRecord> record,
                                                         unsigned plug,
                                                         const StreamHandlers& handlers,
                                                         Device* owner, std::string name);
  // Stops, then releases the connection (and the channel and bandwidth it allocated).
  ~LinuxStream() override;

  // Connects if not connected, then starts isochronous reception on the connection's channel and
  // the threads; fails with the reason (nothing started) when either cannot be done.
  Status start() override;
  void stop() override;

  // Bus thread, after a reset, with the record's streamsMutex held: restores the connection
  // where the unit now is. Capture goes on into the same receiver. True when it restored one
  // (false too for a stream that had no connection to restore).
  bool restoreConnection();
  // Bus thread, now and then, with the record's streamsMutex held: when nothing has arrived for
  // kSilence since the last start, restore or channel change, restores the connection, then
  // reconnects, saying so once each.
  void checkWatchdog();
  // Any thread: the unit was just told to change channel (or the like); the watchdog counts
  // from now.
  void armWatchdog();

  // The connection's channel now, and how it was made (for the probe).
  int channel();
  std::string connectionInfo();

  // The card's isochronous receive contexts this process holds now (one per receiving
  // stream). The card's total is not known to user space without taking contexts, which would
  // disturb other programs on a live card.
  static int receiveContextsHeld();

  static constexpr unsigned kBatchPackets = 64;
  // About four seconds of a 38.8 Mbit/s stream may wait for the consumer.
  static constexpr size_t kQueueChunks = 1600;
  static constexpr auto kSilence = std::chrono::seconds(3);

 private:
  LinuxStream(std::shared_ptr<NodeRecord> record, unsigned plug, const StreamHandlers& handlers,
              Device* owner, std::string name);
  Status connect();
  // Creates the receive context on `channel` and starts it; false (errno set) when either
  // fails, with *noContext (if given) true when the card had no free receive context.
  bool listen(int channel, bool* noContext = nullptr);
  void unlisten();
  void shutdownContext();  // gives the receive context back, if held
  void receive();
  void deliver();
  static raw1394_iso_disposition isoCallBack(raw1394handle_t handle, unsigned char* data,
                                             unsigned int length, unsigned char channel,
                                             unsigned char tag, unsigned char sy,
                                             unsigned int cycle, unsigned int dropped);
  void takePacket(const uint8_t* data, unsigned length, uint8_t sy, unsigned cycle,
                  unsigned dropped);
  void pushFilling();
  void reportLosses();
  void log(const std::string& line);

  struct Chunk {
    std::array<uint8_t, kBatchPackets * kPacketSize> bytes;
    unsigned count = 0;
    uint8_t sy = 0;  // of every packet in it: a packet with another sy starts the next chunk
  };

  const std::shared_ptr<NodeRecord> record_;
  const StreamHandlers& handlers_;
  Device* const owner_;
  const std::string name_;
  const unsigned plug_;

  std::mutex connectionMutex_;  // guards control_ and connection_
  Handle control_;
  Connection connection_;
  std::atomic<int> wantedChannel_{-1};  // where the receiving thread should listen
  std::atomic<bool> running_{false};

  // The watchdog's clock (steady nanoseconds).
  std::atomic<int64_t> lastPacket_{0};
  std::atomic<int64_t> armedAt_{0};
  std::atomic<bool> rearmed_{false};  // armWatchdog() since the last check
  int watchdogStage_ = 0;  // 0 quiet, 1 restored, 2 reconnected, 3 given up; bus thread only

  // The receiving side: used only by the thread while it runs, by start/stop otherwise.
  Handle iso_;
  unsigned bufferPackets_ = 8000;
  unsigned maxPacketSize_ = 1032;
  int listeningChannel_ = -1;
  bool holdsContext_ = false;  // between a successful raw1394_iso_recv_init and its shutdown
  CipCounter cip_;
  int stopEvent_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
  std::unique_ptr<Chunk> filling_;
  // Receive thread: packets lost and not reported yet, by cause (a jump of the data block
  // counter; the delivery queue full), and packets without their sync byte.
  uint64_t gapPending_ = 0;
  uint64_t overrunPending_ = 0;
  uint64_t withoutSyncPending_ = 0;

  // The queue between the receiving and the delivery thread.
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::unique_ptr<Chunk>> full_, free_;
  size_t chunksMade_ = 0;
  bool draining_ = false;  // stop(): deliver what is queued, then end
  std::thread deliverer_;
};

}  // namespace avs::linux_firewire
