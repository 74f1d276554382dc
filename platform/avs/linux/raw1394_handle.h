// Small shared pieces of the Linux FireWire backend: an owning libraw1394 handle, and the state
// that the bus thread, the devices and the streams share about one port and one node.
#pragma once

#include <libraw1394/raw1394.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// What is known of one FireWire port; written by the bus thread, read by everyone.
struct PortState {
  explicit PortState(int number) : port(number) {}
  const int port;
  // The bus generation of the last reset the bus thread has seen; requests on other handles of
  // the port must carry it (raw1394_update_generation) or the kernel refuses them.
  std::atomic<unsigned> generation{0};
  std::atomic<bool> resetPending{false};
  // This machine's node ID on the port, as of the last scan.
  std::atomic<nodeid_t> localId{0};
};

// Brings a handle that is used only now and then up to date before a request: serves the bus
// reset events it has queued (the kernel tells every handle), then sets the port's generation.
void catchUp(raw1394handle_t handle, const PortState& port);

class LinuxStream;

// One unit, by GUID, for as long as the process runs: where it is now, if anywhere, and the
// streams that must be reconnected when a bus reset has moved or dropped it.
struct NodeRecord {
  NodeRecord(uint64_t g, std::shared_ptr<PortState> p) : guid(g), port(std::move(p)) {}
  const uint64_t guid;
  const std::shared_ptr<PortState> port;
  std::atomic<nodeid_t> node{0};
  std::atomic<bool> present{false};
  // The attached device for this GUID (set and cleared on the loop's thread).
  std::atomic<Device*> owner{nullptr};

  std::mutex streamsMutex;  // guards streams; held while the bus thread reconnects them
  std::vector<LinuxStream*> streams;
};

}  // namespace avs::linux_firewire
