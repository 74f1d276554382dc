// A receiver stream from one output plug of a unit: a CMP point-to-point connection to this
// machine, and isochronous MPEG-2 TS reception through libiec61883 on a handle and a thread of
// its own, handing packets to the stream's handlers in batches, one contiguous span each.
#pragma once

#include <libiec61883/iec61883.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/avs/backend.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

class LinuxStream : public backend::Stream {
 public:
  // Connects plug `plug` of the unit to this machine; fails when that cannot be done. `owner`
  // (may be null) is told when a bus reset's damage to the connection has been repaired. The
  // receive buffer holds `bufferCycles` isochronous packets (within limits), so that a slow
  // consumer loses nothing for that long.
  static Result<std::unique_ptr<backend::Stream>> create(std::shared_ptr<NodeRecord> record,
                                                         unsigned plug,
                                                         const StreamHandlers& handlers,
                                                         Device* owner, uint32_t bufferCycles);
  // Stops, then releases the connection, its channel and its bandwidth.
  ~LinuxStream() override;

  // Starts isochronous reception on the connection's channel and the receiving thread; fails
  // (nothing started) when reception cannot begin.
  Status start() override;
  void stop() override;

  // Bus thread, after a reset, with the record's streamsMutex held: restores the connection
  // (iec61883_cmp_reconnect) where the unit now is. Capture goes on into the same receiver.
  void restoreConnection();

  static constexpr unsigned kBatchPackets = 64;

 private:
  LinuxStream(std::shared_ptr<NodeRecord> record, unsigned plug, const StreamHandlers& handlers,
              Device* owner);
  bool connect();
  void receive();
  void flush();
  static int packetCallBack(unsigned char* data, int length, unsigned int dropped, void* self);

  const std::shared_ptr<NodeRecord> record_;
  const StreamHandlers& handlers_;
  Device* const owner_;

  std::mutex connectionMutex_;  // guards control_ and the connection's values
  Handle control_;
  int outputPlug_;
  int inputPlug_ = -1;
  int channel_ = -1;
  int bandwidth_ = 0;
  nodeid_t connectedNode_ = 0;
  std::atomic<int> wantedChannel_{-1};  // where the receiving thread should listen

  // The receiving side: used only by the thread while it runs, by start/stop otherwise.
  Handle iso_;
  iec61883_mpeg2_t mpeg2_ = nullptr;
  int listeningChannel_ = -1;
  unsigned droppedSoFar_ = 0;
  int stopEvent_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::array<uint8_t, kBatchPackets * kPacketSize> batch_{};
  unsigned batchCount_ = 0;
};

}  // namespace avs::linux_firewire
