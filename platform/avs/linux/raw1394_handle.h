// Small shared pieces of the Linux FireWire backend: an owning libraw1394 handle, requests that
// wait for the bus after a reset, the backend's options, and the state that the bus thread, the
// devices and the streams share about one port and one node.
#pragma once

#include <libraw1394/raw1394.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/avs/linux/unit_log.h"

namespace avs {
class Device;
}

namespace avs::linux_firewire {

struct HandleDeleter {
  void operator()(raw1394handle_t handle) const { raw1394_destroy_handle(handle); }
};
// A libraw1394 handle, destroyed with its owner. Not thread-safe: one user at a time.
using Handle = std::unique_ptr<raw1394_handle, HandleDeleter>;

// Opens a handle on `port`; null when the port cannot be opened.
inline Handle openPort(int port) { return Handle(raw1394_new_handle_on_port(port)); }

// How long a request keeps being retried while the bus settles after a reset. firewire-core
// tells each device file of a reset in its own time and makes a new node's file at least 500 ms
// after the reset; libraw1394 refuses requests to a node until this handle has served that
// node's reset event, so retrying means serving the handle's events in between.
constexpr auto kSettleTime = std::chrono::milliseconds(2000);

// Serves the events the handle has queued (bus resets, new device files, responses), waiting up
// to `waitMs` for the first. Returns whether any was served.
bool serveEvents(raw1394handle_t handle, int waitMs);

// Calls `attempt` until it succeeds, serving the handle's events between tries, for `budget` in
// all. False when it never succeeded, or when `keepTrying` (if given) turned false.
bool retryServing(raw1394handle_t handle, const std::function<bool()>& attempt,
                  std::chrono::milliseconds budget = kSettleTime,
                  const std::function<bool()>& keepTrying = nullptr);

// One quadlet read (host order) and one compare-and-swap lock, retried as above. The swap
// reports the register's old value in `old`; it swapped when that equals `expected`.
std::optional<uint32_t> readQuadlet(raw1394handle_t handle, nodeid_t node, uint64_t address,
                                    std::chrono::milliseconds budget = kSettleTime);
bool compareSwap(raw1394handle_t handle, nodeid_t node, uint64_t address, uint32_t expected,
                 uint32_t desired, uint32_t* old, std::chrono::milliseconds budget = kSettleTime);

// The isochronous resource manager's registers (IEEE 1394's CSR architecture) on the node
// raw1394_get_irm_id names: the bandwidth units left, and a bit for each free channel.
constexpr uint64_t kBandwidthAvailableRegister = 0xFFFFF0000220ull;
constexpr uint64_t kChannelsAvailableHiRegister = 0xFFFFF0000224ull;
constexpr uint64_t kChannelsAvailableLoRegister = 0xFFFFF0000228ull;
constexpr unsigned kAllBandwidthUnits = 4915;  // a cycle's isochronous time, in S1600 quadlets

struct ResourceManagerState {
  unsigned bandwidthAvailable = 0;  // allocation units
  uint64_t channelsAvailable = 0;   // bit 63 is channel 0, as in the registers
  bool channelFree(int channel) const { return channelsAvailable >> (63 - channel) & 1; }
  int freeChannels() const;
};
// Reads the three registers; nothing when the manager cannot be read within `budget`.
std::optional<ResourceManagerState> readResourceManager(
    raw1394handle_t handle, std::chrono::milliseconds budget = kSettleTime);

// Choices that hold for every device of the process (set by attachBus).
struct BusOptions {
  // Connect output plugs with a broadcast connection instead of a point-to-point one, for boxes
  // that stream only on one.
  bool broadcastConnection = false;
};
BusOptions busOptions();
void setBusOptions(const BusOptions& options);

// What is known of one FireWire port; written by the bus thread, read by everyone.
struct PortState {
  explicit PortState(int number) : port(number) {}
  const int port;
  // The generation of the last reset the bus thread has seen, and how many it has seen.
  std::atomic<unsigned> generation{0};
  std::atomic<unsigned> resets{0};
  std::atomic<bool> resetPending{false};
  // This machine's node ID on the port, as of the last scan.
  std::atomic<nodeid_t> localId{0};
};

class LinuxStream;

// One unit, by GUID, for as long as the process runs: where it is now, if anywhere, and the
// streams that must be reconnected when a bus reset has moved or dropped it.
struct NodeRecord {
  NodeRecord(uint64_t g, std::shared_ptr<PortState> p) : guid(g), port(std::move(p)) {}
  const uint64_t guid;
  const std::shared_ptr<PortState> port;
  std::atomic<nodeid_t> node{0};
  std::atomic<bool> present{false};
  // Bumped each time the bus thread has found the unit again after a reset.
  std::atomic<unsigned> located{0};
  // Its streams' connections wait to be restored after a reset (bus thread only).
  bool needsRestore = false;
  // The attached device for this GUID (set and cleared on the loop's thread).
  std::atomic<Device*> owner{nullptr};

  std::mutex streamsMutex;  // guards streams; held while the bus thread reconnects them
  std::vector<LinuxStream*> streams;

  // The log a watcher (the probe) has attached, or null: what the backend does for the unit is
  // recorded in it while it is attached. Any thread.
  void attachLog(std::shared_ptr<UnitLog> log) {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_ = std::move(log);
  }
  std::shared_ptr<UnitLog> log() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

 private:
  mutable std::mutex logMutex_;
  std::shared_ptr<UnitLog> log_;
};

}  // namespace avs::linux_firewire
