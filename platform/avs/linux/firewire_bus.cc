// The Linux FireWire bus: enumeration of every port and node, and a thread that watches for bus
// resets, restores the connections of running streams (finding their units by GUID), brings the
// device list up to date on its event loop, rescans while the bus settles, and runs the
// streams' watchdogs.
#include "platform/avs/linux/firewire_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "platform/avs/backend.h"
#include "platform/avs/linux/linux_device.h"
#include "platform/avs/linux/linux_stream.h"
#include "platform/avs/linux/node_identity.h"

namespace avs::linux_firewire {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// firewire-core makes a new node's device file at least 500 ms after a reset and refreshes
// some nodes 500 ms after that: look again at these times after every reset.
constexpr milliseconds kRescansAfterReset[] = {milliseconds(600), milliseconds(1500),
                                               milliseconds(4000)};
// A unit whose GUID stays unreadable this long has left; before that it may be settling.
constexpr milliseconds kGoneAfter(3500);
// A unit found again after this long away came back (a reboot, a cable put back), rather than
// answering a reset late: whoever has it open is told (kReturned). So is one found again after
// it had been taken for gone.
constexpr milliseconds kReturnedAfter(2000);
constexpr milliseconds kWatchdogPeriod(250);

// One AV/C unit found by a scan.
struct Found {
  int port;
  int node;
  NodeIdentity id;
  std::shared_ptr<NodeRecord> record;  // set once the records are up to date
};

// Restores the connections of the unit's streams where it now is (bus thread), noting in `log`
// (if any) when one was restored.
void restoreConnections(NodeRecord& record, UnitLog* log) {
  std::lock_guard<std::mutex> lock(record.streamsMutex);
  bool any = false;
  for (LinuxStream* stream : record.streams) any |= stream->restoreConnection();
  record.needsRestore = false;
  if (any && log) log->connectionRestored(Clock::now());
}

int busResetCallBack(raw1394handle_t handle, unsigned int generation) {
  raw1394_update_generation(handle, generation);
  auto* port = static_cast<PortState*>(raw1394_get_userdata(handle));
  port->generation = generation;
  ++port->resets;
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

// What a scan of one port saw.
struct Scan {
  std::vector<Found> found;
  int nodes = 0;       // on the bus, this machine included
  int identified = 0;  // whose ROM was read, AV/C or not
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
  Scan scanPort(size_t index);
  // Bus thread: finds the units with running streams on port `index` by GUID and restores their
  // connections; returns their GUIDs.
  std::set<uint64_t> restoreStreams(size_t index);
  // Bus thread: scans `index`, updates the records, restores what restoreStreams missed, tells
  // the units of the reset (when `afterReset`) and posts the list's changes.
  void rescan(size_t index, bool afterReset, const std::set<uint64_t>& restored);
  // Updates the records after a scan of port `index` (and points each found unit at its
  // record); returns the records of the units that have been missing long enough to be gone.
  std::vector<std::shared_ptr<NodeRecord>> updateRecords(size_t index, std::vector<Found>& found);
  // Loop thread: takes departed units out of the list, adds the new ones.
  void apply(const std::vector<Found>& found, const std::vector<std::shared_ptr<NodeRecord>>& gone);
  void schedule(size_t index, Clock::time_point when);
  void runWatchdogs();
  void watch();
  // Whether the unit with `guid` has been missing for kReturnedAfter or more.
  bool awayLongEnoughToReturn(uint64_t guid) const;

  std::shared_ptr<ListSide> side_;
  std::vector<std::shared_ptr<PortState>> ports_;
  std::vector<Handle> watchers_;  // one per port; the bus thread's (or enumerate's) alone
  // Bus thread (or enumerate) only:
  std::map<uint64_t, std::shared_ptr<NodeRecord>> records_;
  std::map<uint64_t, Clock::time_point> missingSince_;
  std::multimap<Clock::time_point, size_t> scans_;  // rescans due, by port
  std::vector<milliseconds> unidentifiedBackoff_;   // per port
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
    unidentifiedBackoff_.push_back(milliseconds(1000));
  }
}

LinuxBus::~LinuxBus() {
  side_->alive = false;
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stopEvent_, &one, sizeof one) < 0) {
      // An eventfd write cannot fail here; the thread also wakes every quarter second.
    }
    thread_.join();
  }
  if (stopEvent_ >= 0) close(stopEvent_);
}

Scan LinuxBus::scanPort(size_t index) {
  raw1394handle_t h = watchers_[index].get();
  serveEvents(h, 0);
  Scan scan;
  scan.nodes = raw1394_get_nodecount(h);
  nodeid_t localId = raw1394_get_local_id(h);
  ports_[index]->localId = localId;
  int local = localId & 0x3f;
  for (int node = 0; node < scan.nodes && node < 63; ++node) {
    if (node == local) continue;
    std::optional<NodeIdentity> id;
    // Right after a reset a node may not answer yet, or this handle may not know it yet.
    retryServing(h, [&] { return (id = readNodeIdentity(h, node)).has_value(); });
    if (!id) continue;
    ++scan.identified;
    if (id->isAvc) scan.found.push_back({ports_[index]->port, node, *id, nullptr});
  }
  ++scan.identified;  // this machine
  std::sort(scan.found.begin(), scan.found.end(), [](const Found& a, const Found& b) {
    if (a.node != b.node) return a.node < b.node;
    return a.id.identity.guid < b.id.identity.guid;
  });
  return scan;
}

bool LinuxBus::awayLongEnoughToReturn(uint64_t guid) const {
  const auto since = missingSince_.find(guid);
  return since != missingSince_.end() && Clock::now() - since->second >= kReturnedAfter;
}

std::set<uint64_t> LinuxBus::restoreStreams(size_t index) {
  std::set<uint64_t> restored;
  raw1394handle_t h = watchers_[index].get();
  for (auto& [guid, record] : records_) {
    if (record->port != ports_[index] || !record->present) continue;
    {
      std::lock_guard<std::mutex> lock(record->streamsMutex);
      if (record->streams.empty()) continue;
    }
    record->needsRestore = true;
    // Where it was is where it most likely is; otherwise every other node is asked.
    int last = record->node & 0x3f;
    std::optional<int> at;
    if (readGuid(h, last) == guid) at = last;
    int nodes = raw1394_get_nodecount(h), local = raw1394_get_local_id(h) & 0x3f;
    for (int node = 0; !at && node < nodes && node < 63; ++node) {
      if (node != last && node != local && readGuid(h, node, milliseconds(500)) == guid) at = node;
    }
    if (!at) continue;
    record->node = static_cast<nodeid_t>(0xffc0 | *at);
    ++record->located;
    const bool returned = awayLongEnoughToReturn(guid);
    missingSince_.erase(guid);
    std::shared_ptr<UnitLog> log = record->log();
    if (log) log->unitAnswered(Clock::now());
    if (Device* owner = record->owner) {
      owner->postMessage(DeviceMessage::kBusReset);
      if (returned) owner->postMessage(DeviceMessage::kReturned);
    }
    restoreConnections(*record, log.get());
    restored.insert(guid);
  }
  return restored;
}

std::vector<std::shared_ptr<NodeRecord>> LinuxBus::updateRecords(size_t index,
                                                                 std::vector<Found>& found) {
  std::vector<std::shared_ptr<NodeRecord>> gone;
  const auto now = Clock::now();
  for (auto& entry : records_) {
    const uint64_t guid = entry.first;
    const std::shared_ptr<NodeRecord>& record = entry.second;
    if (record->port != ports_[index] || !record->present) continue;
    bool here = std::any_of(found.begin(), found.end(),
                            [&](const Found& f) { return f.id.identity.guid == guid; });
    if (here) continue;
    auto since = missingSince_.try_emplace(guid, now).first->second;
    if (now - since >= kGoneAfter) {
      record->present = false;
      missingSince_.erase(guid);
      gone.push_back(record);
    } else {
      schedule(index, since + kGoneAfter);  // to see then whether it has come back
    }
  }
  for (Found& f : found) {
    auto& record = records_[f.id.identity.guid];
    if (!record || record->port != ports_[index]) {
      record = std::make_shared<NodeRecord>(f.id.identity.guid, ports_[index]);
    }
    const bool wasGone = !record->present;
    record->node = static_cast<nodeid_t>(0xffc0 | f.node);
    record->present = true;
    if (wasGone || awayLongEnoughToReturn(f.id.identity.guid))
      if (Device* owner = record->owner) owner->postMessage(DeviceMessage::kReturned);
    missingSince_.erase(f.id.identity.guid);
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
  std::vector<Found> found;
  for (size_t i = 0; i < watchers_.size(); ++i) {
    Scan scan = scanPort(i);
    updateRecords(i, scan.found);
    if (scan.identified < scan.nodes) schedule(i, Clock::now() + unidentifiedBackoff_[i]);
    found.insert(found.end(), scan.found.begin(), scan.found.end());
  }
  apply(found, {});
}

void LinuxBus::schedule(size_t index, Clock::time_point when) {
  for (auto [at, end] = scans_.equal_range(when); at != end; ++at) {
    if (at->second == index) return;
  }
  scans_.emplace(when, index);
}

void LinuxBus::rescan(size_t index, bool afterReset, const std::set<uint64_t>& restored) {
  Scan scan = scanPort(index);
  std::vector<std::shared_ptr<NodeRecord>> gone = updateRecords(index, scan.found);
  for (const Found& f : scan.found) {
    const std::shared_ptr<NodeRecord>& record = f.record;
    if (restored.count(record->guid)) continue;  // told and mended already
    if (afterReset)
      if (Device* owner = record->owner) owner->postMessage(DeviceMessage::kBusReset);
    std::shared_ptr<UnitLog> log = record->log();
    if (log) log->unitAnswered(Clock::now());
    if (!record->needsRestore) continue;
    // Found by this scan only (it answered late): its streams are mended now.
    ++record->located;
    restoreConnections(*record, log.get());
  }
  // Nodes that did not answer yet (a box still starting, a device file not made yet): look
  // again, less and less often.
  if (scan.identified < scan.nodes) {
    schedule(index, Clock::now() + unidentifiedBackoff_[index]);
    unidentifiedBackoff_[index] = std::min(unidentifiedBackoff_[index] * 2, milliseconds(30000));
  }
  std::shared_ptr<ListSide> side = side_;
  side->devices.loop().post([this, side, found = std::move(scan.found), gone] {
    if (side->alive) apply(found, gone);
  });
}

void LinuxBus::runWatchdogs() {
  for (auto& [guid, record] : records_) {
    // A unit not found since the last reset has no node to mend a connection on.
    if (missingSince_.count(guid) || record->needsRestore) continue;
    std::lock_guard<std::mutex> lock(record->streamsMutex);
    for (LinuxStream* stream : record->streams) stream->checkWatchdog();
  }
}

void LinuxBus::watch() {
  std::vector<pollfd> fds;
  for (auto& watcher : watchers_) fds.push_back({raw1394_get_fd(watcher.get()), POLLIN, 0});
  fds.push_back({stopEvent_, POLLIN, 0});
  auto nextWatchdog = Clock::now() + kWatchdogPeriod;
  for (;;) {
    auto wake = nextWatchdog;
    if (!scans_.empty()) wake = std::min(wake, scans_.begin()->first);
    auto wait = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (fds.back().revents) return;
    if (ready > 0) {
      for (size_t i = 0; i < watchers_.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          raw1394_loop_iterate(watchers_[i].get());
        } else if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          fds[i].fd = -1;  // the card has gone: stop watching it rather than spin
        }
      }
    }
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (!ports_[i]->resetPending.exchange(false)) continue;
      const auto reset = Clock::now();
      for (auto& [guid, record] : records_) {
        if (record->port != ports_[i]) continue;
        if (std::shared_ptr<UnitLog> log = record->log())
          log->resetSeen(ports_[i]->generation, reset);
      }
      // Running streams first: their connections must be back within a second.
      std::set<uint64_t> restored = restoreStreams(i);
      for (auto it = scans_.begin(); it != scans_.end();) {
        it = it->second == i ? scans_.erase(it) : std::next(it);
      }
      unidentifiedBackoff_[i] = milliseconds(1000);
      rescan(i, true, restored);
      for (milliseconds after : kRescansAfterReset) schedule(i, reset + after);
    }
    while (!scans_.empty() && scans_.begin()->first <= Clock::now()) {
      size_t index = scans_.begin()->second;
      scans_.erase(scans_.begin());
      if (!ports_[index]->resetPending) rescan(index, false, {});
    }
    if (Clock::now() >= nextWatchdog) {
      runWatchdogs();
      nextWatchdog = Clock::now() + kWatchdogPeriod;
    }
  }
}

}  // namespace

void attachBus(DeviceList& devices) { attachBus(devices, BusOptions{}); }

void attachBus(DeviceList& devices, const BusOptions& options) {
  setBusOptions(options);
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
