// The Linux FireWire bus: enumeration of every port and node, and a thread that watches for bus
// resets, brings the device list up to date on its event loop, and restores the
// connections of running streams.
#include "platform/avs/linux/firewire_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "platform/avs/backend.h"
#include "platform/avs/linux/linux_device.h"
#include "platform/avs/linux/linux_stream.h"
#include "platform/avs/linux/node_identity.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {
namespace {

// One AV/C unit found by a scan.
struct Found {
  int port;
  int node;
  NodeIdentity id;
  std::shared_ptr<NodeRecord> record;  // set once the records are up to date
};

int busResetCallBack(raw1394handle_t handle, unsigned int generation) {
  raw1394_update_generation(handle, generation);
  auto* port = static_cast<PortState*>(raw1394_get_userdata(handle));
  port->generation = generation;
  port->resetPending = true;
  return 0;
}

// What the loop side keeps; shared with the work posted to the loop, which may run after the
// bus has gone (it then does nothing).
struct ListSide {
  explicit ListSide(DeviceList& d) : devices(d) {}
  DeviceList& devices;
  bool alive = true;                     // loop thread only
  std::map<uint64_t, Device*> attached;  // by GUID; loop thread only
};

class LinuxBus : public DeviceList::Bus {
 public:
  LinuxBus(DeviceList& devices, int ports);
  ~LinuxBus() override;
  bool ok() const { return !watchers_.empty() && stopEvent_ >= 0; }
  // The first scan, on the loop's thread, before the watcher thread exists.
  void enumerate();
  void startWatching() {
    thread_ = std::thread([this] { watch(); });
  }

 private:
  std::vector<Found> scanPort(size_t index);
  // Bus thread: updates the records after a scan of `ports` (and points each found unit at its
  // record); returns the records of the units that left.
  std::vector<std::shared_ptr<NodeRecord>> updateRecords(const std::vector<size_t>& ports,
                                                         std::vector<Found>& found);
  // Loop thread: takes departed units out of the list, adds the new ones.
  void apply(const std::vector<Found>& found, const std::vector<std::shared_ptr<NodeRecord>>& gone);
  void watch();

  std::shared_ptr<ListSide> side_;
  std::vector<std::shared_ptr<PortState>> ports_;
  std::vector<Handle> watchers_;  // one per port; the bus thread's (or enumerate's) alone
  std::map<uint64_t, std::shared_ptr<NodeRecord>> records_;  // bus thread (or enumerate)
  int stopEvent_ = -1;
  std::thread thread_;
};

LinuxBus::LinuxBus(DeviceList& devices, int ports)
    : side_(std::make_shared<ListSide>(devices)),
      stopEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  for (int port = 0; port < ports; ++port) {
    Handle watcher = openPort(port);
    if (!watcher) continue;
    auto state = std::make_shared<PortState>(port);
    state->generation = raw1394_get_generation(watcher.get());
    raw1394_set_userdata(watcher.get(), state.get());
    raw1394_set_bus_reset_handler(watcher.get(), busResetCallBack);
    ports_.push_back(std::move(state));
    watchers_.push_back(std::move(watcher));
  }
}

LinuxBus::~LinuxBus() {
  side_->alive = false;
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopEvent_, &one, sizeof one) < 0) {
      // An eventfd write cannot fail here; the thread also wakes every second.
    }
    thread_.join();
  }
  if (stopEvent_ >= 0) close(stopEvent_);
}

std::vector<Found> LinuxBus::scanPort(size_t index) {
  raw1394handle_t h = watchers_[index].get();
  std::vector<Found> found;
  int nodes = raw1394_get_nodecount(h);
  nodeid_t localId = raw1394_get_local_id(h);
  ports_[index]->localId = localId;
  int local = localId & 0x3f;
  for (int node = 0; node < nodes && node < 63; ++node) {
    if (node == local) continue;
    std::optional<NodeIdentity> id;
    // Right after a reset a node may not answer yet.
    for (int attempt = 0; attempt < 3 && !id; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      id = readNodeIdentity(h, node);
    }
    if (id && id->isAvc) found.push_back({ports_[index]->port, node, *id, nullptr});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.port != b.port) return a.port < b.port;
    if (a.node != b.node) return a.node < b.node;
    return a.id.identity.guid < b.id.identity.guid;
  });
  return found;
}

std::vector<std::shared_ptr<NodeRecord>> LinuxBus::updateRecords(const std::vector<size_t>& ports,
                                                                 std::vector<Found>& found) {
  std::vector<std::shared_ptr<NodeRecord>> gone;
  for (auto& entry : records_) {
    const std::shared_ptr<NodeRecord>& record = entry.second;
    bool scanned = std::any_of(ports.begin(), ports.end(),
                               [&](size_t i) { return ports_[i] == record->port; });
    if (!scanned || !record->present) continue;
    bool here = std::any_of(found.begin(), found.end(),
                            [&](const Found& f) { return f.id.identity.guid == record->guid; });
    if (!here) {
      record->present = false;
      gone.push_back(record);
    }
  }
  for (Found& f : found) {
    auto& record = records_[f.id.identity.guid];
    auto port = *std::find_if(ports_.begin(), ports_.end(),
                              [&](const auto& p) { return p->port == f.port; });
    if (!record || record->port != port) {
      record = std::make_shared<NodeRecord>(f.id.identity.guid, port);
    }
    record->node = static_cast<nodeid_t>(0xffc0 | f.node);
    record->present = true;
    f.record = record;
  }
  return gone;
}

void LinuxBus::apply(const std::vector<Found>& found,
                     const std::vector<std::shared_ptr<NodeRecord>>& gone) {
  for (const auto& record : gone) {
    auto it = side_->attached.find(record->guid);
    // A unit that came back meanwhile is on the bus again: it keeps its place.
    if (it == side_->attached.end() || record->present) continue;
    Device* device = it->second;
    side_->attached.erase(it);
    record->owner = nullptr;
    side_->devices.remove(*device);
  }
  for (const Found& f : found) {
    uint64_t guid = f.id.identity.guid;
    if (side_->attached.count(guid)) continue;
    const std::shared_ptr<NodeRecord>& record = f.record;
    auto backend = std::make_unique<LinuxDevice>(record, f.id.identity);
    LinuxDevice* linuxDevice = backend.get();
    Device& device = side_->devices.add(std::move(backend));
    linuxDevice->setOwner(&device);
    record->owner = &device;
    side_->attached[guid] = &device;
  }
}

void LinuxBus::enumerate() {
  std::vector<size_t> all;
  std::vector<Found> found;
  for (size_t i = 0; i < watchers_.size(); ++i) {
    all.push_back(i);
    std::vector<Found> onPort = scanPort(i);
    found.insert(found.end(), onPort.begin(), onPort.end());
  }
  updateRecords(all, found);
  apply(found, {});
}

void LinuxBus::watch() {
  std::vector<pollfd> fds;
  for (auto& watcher : watchers_) fds.push_back({raw1394_get_fd(watcher.get()), POLLIN, 0});
  fds.push_back({stopEvent_, POLLIN, 0});
  for (;;) {
    int ready = poll(fds.data(), fds.size(), 1000);
    if (fds.back().revents) return;
    if (ready <= 0) continue;
    for (size_t i = 0; i < watchers_.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        raw1394_loop_iterate(watchers_[i].get());
      } else if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        fds[i].fd = -1;  // the card has gone: stop watching it rather than spin
      }
    }
    std::vector<size_t> reset;
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (ports_[i]->resetPending.exchange(false)) reset.push_back(i);
    }
    if (reset.empty()) continue;

    std::vector<Found> found;
    for (size_t i : reset) {
      std::vector<Found> onPort = scanPort(i);
      found.insert(found.end(), onPort.begin(), onPort.end());
    }
    std::vector<std::shared_ptr<NodeRecord>> gone = updateRecords(reset, found);
    // Tell the units that stayed, then mend their running streams' connections at once: the
    // connection must be restored within a second of the reset.
    for (const Found& f : found) {
      const std::shared_ptr<NodeRecord>& record = f.record;
      if (Device* owner = record->owner) owner->postMessage(DeviceMessage::kBusReset);
      std::lock_guard<std::mutex> lock(record->streamsMutex);
      for (LinuxStream* stream : record->streams) stream->restoreConnection();
    }
    std::shared_ptr<ListSide> side = side_;
    side->devices.loop().post([this, side, found = std::move(found), gone] {
      if (side->alive) apply(found, gone);
    });
  }
}

}  // namespace

void attachBus(DeviceList& devices) {
  Handle probe(raw1394_new_handle());
  if (!probe) return;  // no FireWire on this machine
  raw1394_portinfo ports[16];
  int count = raw1394_get_port_info(probe.get(), ports, 16);
  probe.reset();
  if (count <= 0) return;
  auto bus = std::make_unique<LinuxBus>(devices, std::min(count, 16));
  if (!bus->ok()) return;
  bus->enumerate();
  bus->startWatching();
  devices.addBus(std::move(bus));
}

}  // namespace avs::linux_firewire
