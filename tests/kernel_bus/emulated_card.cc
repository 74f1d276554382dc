/*
 * Emulates the FireWire device files of one card: each open hands the program one end of a socket
 * pair and keeps a client record with a queue of kernel events. A detached bus thread runs due
 * timers, plays the isochronous cycles and executes command files from the control directory. A
 * bus reset updates the card's registers and nodes at once, then tells clients through delayed
 * timers that carry the generation they belong to. The open, read and close operations lock the
 * card's mutex themselves, while helpers such as at, queueEvent and busReset expect it held. State
 * that tests look at goes to a status file.
 */
#include "tests/kernel_bus/emulated_card.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/firewire-constants.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/kernel_bus/card_internals.h"

namespace kbus {
namespace {

// A file that is missing or cannot be read gives an empty string, the same as an empty file.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process ID keeps processes that share a control directory apart: control directory /tmp/a
// and process 42 give /tmp/a/dev.42.
std::string makeDeviceDirectory(const std::string& controlDir) {
  std::string base =
      controlDir.empty() ? std::string("/tmp/orvane-kernel-bus") : controlDir + "/dev";
  std::string dir = base + "." + std::to_string(getpid());
  mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace

namespace {
// Kept apart from the static in get(), so that getIfMade can look for the card without causing one
// to be made.
std::atomic<EmulatedCard*> madeCard{nullptr};
}

// The first call decides for the whole process: a null result is remembered too, so later changes
// to the settings do not bring a card into being.
EmulatedCard* EmulatedCard::get() {
  // Never destroyed: the bus thread and open files may outlive static destruction.
  static EmulatedCard* card = [] {
    const char* dir = getenv("ORVANE_KERNEL_BUS_DIR");
    std::string controlDir = dir ? dir : "";
    // Asked before construction, because the constructor already creates a directory, device files
    // and a thread.
    if (!readCardSettings(controlDir).card) return static_cast<EmulatedCard*>(nullptr);
    auto* made = new EmulatedCard(controlDir);
    madeCard = made;
    return made;
  }();
  return card;
}

EmulatedCard* EmulatedCard::getIfMade() { return madeCard; }

EmulatedCard::EmulatedCard(const std::string& controlDir)
    : controlDir_(controlDir),
      deviceDir_(makeDeviceDirectory(controlDir)),
      settings_(readCardSettings(controlDir)),
      epoch_(Clock::now()),
      boxPresent_(settings_.present) {
  vbus::RomDescription local;
  local.guid = 0x00E0A1FFFE000001ull;
  local.vendorId = 0x00E0A1;
  localRom_ = vbus::buildConfigRom(local);
  boxRom_ = vbus::buildConfigRom(settings_.box);
  model_ =
      std::make_shared<vbox::CableBoxModel>(vbox::BoxModes{.rejectPanel = settings_.rejectPanel,
                                                           .channelStatus = settings_.channelStatus,
                                                           .dropDigit = settings_.dropDigit,
                                                           .dropAlways = settings_.dropAlways});
  oMPR_ = 2u << 30 | 63u << 24 | 1;  // S400, broadcast base 63, one output plug
  // (8 + 576) / 4 = 146 quadlets, which goes into the low bits of the plug register.
  constexpr uint32_t kPayloadQuadlets = (8 + 3 * 192) / 4;
  // Fields of the register as the code below reads them: bit 31 online, bit 30 broadcast
  // connection, bits 24-29 the point-to-point count, bits 16-21 the channel.
  oPCR_ = (settings_.plugOnline ? 1u << 31 : 0) | 2u << 14 | kPayloadQuadlets;
  // The broadcast bit alone counts as a connection in transmissionChanged, so an online plug sends
  // on channel 63 with a point-to-point count of zero.
  if (settings_.plugBroadcastOnly) oPCR_ |= 1u << 30 | 63u << 16;
  // Silent from cycle 0. The list must never be empty, since transmissionChanged and writeStatus
  // read its last entry.
  transmitChanges_.assign(1, {0, -1});
  // A negative setting must become 0 before the cast, or it would turn into a huge unsigned count.
  losePending_ = static_cast<uint64_t>(std::max(0, settings_.loseResponses));
  std::lock_guard<std::mutex> lock(mutex_);
  // Added before the box, so the local node takes fw0 and the box fw1.
  local_ = addDevice(true);
  local_->nodeId = localId();
  local_->generation = generation_;
  if (boxPresent_) {
    box_ = addDevice(false);
    box_->nodeId = boxId();
    box_->generation = generation_;
  }
  // This order matters: the other controller's connection changes the plug, the plug decides the
  // transmit channel, and the status reports both.
  restoreOtherController();
  transmissionChanged();
  writeStatus();
  // Started last, when the members are set. The thread never ends and uses `this`, so the card
  // must never be deleted.
  std::thread([this] { run(); }).detach();
}

// Wakes about every 2 ms, and looks for command files on every third pass, about every 6 ms.
void EmulatedCard::run() {
  int tick = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Must stay outside the lock below: runCommands locks the same non-recursive mutex for each
    // file.
    if (++tick % 3 == 0 && !controlDir_.empty()) runCommands();
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      // Taken out of the map before it runs, because an action may itself add timers. Actions run
      // with the mutex held and must not lock it again.
      auto action = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      action();
    }
    runIsoContexts();
  }
}

// The caller holds the mutex. The action runs on the bus thread, at the first pass after its time;
// actions due at the same instant run in the order they were added.
void EmulatedCard::at(int delayMs, std::function<void()> action) {
  timers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(action));
}

// The pointer is good only while the mutex stays held, since close destroys the client.
EmulatedCard::Client* EmulatedCard::clientOf(int fd) {
  auto it = clients_.find(fd);
  return it == clients_.end() ? nullptr : it->second.get();
}

// Devices that were shut down stay in the list, so they must be skipped here. One whose node has
// just left still counts until its shutdown delay is over.
bool EmulatedCard::hasDeviceFile(const char* path) {
  if (strncmp(path, "/dev/", 5) != 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_) {
    if (d->state != Device::kShutdown && d->name == path + 5) return true;
  }
  return false;
}

std::vector<std::string> EmulatedCard::deviceNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& d : devices_) {
    if (d->state != Device::kShutdown) names.push_back(d->name);
  }
  return names;
}

std::shared_ptr<EmulatedCard::Device> EmulatedCard::addDevice(bool local) {
  // Like the kernel's minor numbers: the lowest one not in use.
  int minor = 0;
  // The number goes up only while it is taken: with fw0 in use, 0 is taken, 1 is free, and the
  // loop ends with 1. Devices already shut down do not hold their number, so a returning box can
  // get its old name.
  for (bool taken = true; taken; taken && ++minor) {
    taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
      return d->state != Device::kShutdown && d->minor == minor;
    });
  }
  auto device = std::make_shared<Device>();
  device->minor = minor;
  device->local = local;
  device->name = "fw" + std::to_string(minor);
  devices_.push_back(device);
  // The plain file's creation is what inotify watchers of "/dev" see.
  int fd = ::open((deviceDir_ + "/" + device->name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // If the file could not be created the device still exists and can be opened; only the creation
  // event is missing.
  if (fd >= 0) ::close(fd);
  return device;
}

// Clients of the device are hung up but not removed: their descriptors stay valid, and reads fail
// with ENODEV, until the program closes them.
void EmulatedCard::removeDeviceFile(Device& device) {
  device.state = Device::kShutdown;
  unlink((deviceDir_ + "/" + device.name).c_str());
  for (auto& entry : clients_) {
    if (entry.second->device.get() == &device) hangUp(*entry.second);
  }
}

// The path must begin with "/dev/", which hasDeviceFile checks; its first five characters are
// skipped unread.
int EmulatedCard::open(const char* path, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Device> device;
  for (const auto& d : devices_) {
    if (d->state != Device::kShutdown && d->name == path + 5) device = d;
  }
  if (!device) {
    errno = ENOENT;
    return -1;
  }
  int pair[2];
  // The program gets one end, a real descriptor that poll and select work on. The card keeps the
  // other end and makes the program's end readable by writing to it.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  auto client = std::make_unique<Client>();
  client->fd = pair[0];
  client->peer = pair[1];
  // The system reuses descriptor numbers, so the serial tells a client from an earlier one that
  // had the same fd.
  client->serial = nextSerial_++;
  client->device = device;
  client->nonblocking = flags & O_NONBLOCK;
  int fd = client->fd;
  clients_[fd] = std::move(client);
  return fd;
}

// Unknown descriptors are ignored. The sockets are closed before the map entry goes, but no new
// client can take the number in between, as open creates its sockets under the same mutex.
void EmulatedCard::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  // Requests still waiting for this client's answer get one from the kernel, as on release.
  for (auto& [handle, in] : c.inbound) {
    Client* requester = clientOf(in.requesterFd);
    // The requester may have closed since, and its number may belong to another client, hence the
    // serial. The closing client itself needs no answer.
    if (requester && requester != &c && requester->serial == in.requesterSerial)
      respond(*requester, in.closure, {RCODE_CONFLICT_ERROR, {}});
  }
  ::close(c.peer);
  ::close(c.fd);
  // Read now, because erasing the entry destroys the client that `c` refers to.
  const bool hadContext = c.iso != nullptr;
  clients_.erase(it);
  if (hadContext) writeStatus();  // a receive context is free again
}

// Keeps one rule with read: the socket holds a single byte exactly while the queue has events,
// however many, so poll reports the descriptor readable for as long as there is something to read.
void EmulatedCard::queueEvent(Client& client, const void* event, size_t size) {
  if (client.hungUp) return;
  if (client.events.empty()) {
    char one = 1;
    // If the byte cannot be sent the event is dropped, as a queued event without its byte would
    // never wake a poller.
    if (::send(client.peer, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return;
  }
  auto bytes = static_cast<const uint8_t*>(event);
  client.events.emplace_back(bytes, bytes + size);
}

// Pending events are discarded and later ones refused. Shutting down the socket wakes a program
// that is polling it, and a read waiting in poll below.
void EmulatedCard::hangUp(Client& client) {
  client.hungUp = true;
  client.events.clear();
  if (client.iso) client.iso->running = false;
  shutdown(client.peer, SHUT_RDWR);
}

// Returns one event per call, as the kernel does. An event longer than the buffer is cut and its
// rest lost: 40 bytes read into 16 return 16, and the next read starts with the next event.
ssize_t EmulatedCard::read(int fd, void* buffer, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Looked up again on each pass, because the mutex is released while waiting and another thread
    // may have closed the descriptor.
    Client* c = clientOf(fd);
    if (!c) {
      errno = EBADF;
      return -1;
    }
    if (c->hungUp) {
      errno = ENODEV;
      return -1;
    }
    if (!c->events.empty()) {
      std::vector<uint8_t> event = std::move(c->events.front());
      c->events.pop_front();
      // The last event is gone, so the wake-up byte goes too; otherwise poll would go on reporting
      // data.
      if (c->events.empty()) {
        char byte;
        ::recv(c->fd, &byte, 1, MSG_DONTWAIT);
      }
      size_t n = std::min(size, event.size());
      memcpy(buffer, event.data(), n);
      return static_cast<ssize_t>(n);
    }
    if (c->nonblocking) {
      errno = EAGAIN;
      return -1;
    }
    // The bus thread needs the mutex to queue the event awaited here. The wait is limited to 100
    // ms, after which the state is checked again even without a wake-up.
    lock.unlock();
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    lock.lock();
  }
}

// The node ID and generation come from the client's device, the other IDs from the card, so
// busReset must have updated the device before this is called.
std::vector<uint8_t> EmulatedCard::busResetEvent(const Client& c) const {
  fw_cdev_event_bus_reset e{};
  e.closure = c.busResetClosure;
  e.type = FW_CDEV_EVENT_BUS_RESET;
  e.node_id = c.device->nodeId;
  e.local_node_id = localId();
  e.bm_node_id = localId();
  e.irm_node_id = localId();
  e.root_node_id = localId();  // the local node is the root: the highest node ID
  e.generation = c.device->generation;
  auto bytes = reinterpret_cast<const uint8_t*>(&e);
  return std::vector<uint8_t>(bytes, bytes + sizeof e);
}

// Whoever adds or removes the box sets boxPresent_ first, since node IDs depend on it: the local
// node is 0xffc1 with the box on the bus and 0xffc0 alone.
void EmulatedCard::busReset() {
  ++generation_;
  // The timers below keep this copy. When another reset comes before they are due, the numbers
  // differ and they do nothing.
  const unsigned generation = generation_;
  // The box's point-to-point connections are gone; their owners must restore them (a box that
  // keeps its counts goes on sending on their channel). The resource manager starts again with
  // every channel and all the bandwidth free.
  if (!settings_.keepP2pOnReset) oPCR_ &= ~(0x3fu << 24);
  channelsAvailable_ = ~0ull;
  bandwidthAvailable_ = kAllBandwidth;
  restoreOtherController();
  transmissionChanged();
  // The kernel updates its nodes at once, and tells each device file's clients later: the box's
  // file first, then the local node's (unless their lags say otherwise).
  local_->nodeId = localId();
  local_->generation = generation;
  // Three cases: the box stayed and its clients get a reset event, it has just left, or it is new
  // or returning and must be discovered. A box that left earlier and is still away matches none,
  // and its shutdown timer goes on.
  if (box_ && box_->state == Device::kRunning && boxPresent_) {
    box_->nodeId = boxId();
    box_->generation = generation;
    auto box = box_;
    at(settings_.boxLagMs, [this, box, generation] { refreshDevice(box, generation); });
  } else if (box_ && box_->state == Device::kRunning && !boxPresent_) {
    box_->state = Device::kGone;  // no more events; its file goes after the shutdown delay
    auto gone = box_;
    // If the box returns within the delay, boxDiscovered sets its state back to running and this
    // timer leaves the file alone.
    at(settings_.shutdownMs, [this, gone] {
      if (gone->state != Device::kGone) return;
      removeDeviceFile(*gone);
      if (box_ == gone) box_.reset();
      writeStatus();
    });
  } else if (boxPresent_) {
    // A node new to the kernel: its ROM is read half a second after the reset.
    at(settings_.newNodeMs, [this, generation] { boxDiscovered(generation); });
  }
  at(settings_.localLagMs, [this, generation] { refreshDevice(local_, generation); });
  writeStatus();
}

// Of two resets within the lag only the later one is reported: a timer for generation 5 finds the
// card at 6 and returns.
void EmulatedCard::refreshDevice(const std::shared_ptr<Device>& device, unsigned generation) {
  if (generation != generation_ || device->state != Device::kRunning) return;  // superseded
  for (auto& entry : clients_) {
    Client& c = *entry.second;
    if (c.device == device) queueEvent(c, busResetEvent(c));
  }
}

void EmulatedCard::boxDiscovered(unsigned generation) {
  if (generation != generation_ || !boxPresent_) return;  // a later reset reschedules it
  if (box_ && box_->state == Device::kGone) {
    // Back before its file went away: the kernel gives the old device file the node again.
    box_->state = Device::kRunning;
  } else if (!box_) {
    box_ = addDevice(false);
  }
  // Set before refreshDevice, which builds its events from these fields. A device just added has
  // no clients yet; programs learn of it from its new file.
  box_->nodeId = boxId();
  box_->generation = generation_;
  refreshDevice(box_, generation);
  writeStatus();
}

// Called after the registers were set free, by the constructor and by each reset. The amounts
// taken are capped at what is left, so the unsigned bandwidth stops at 0 instead of wrapping.
void EmulatedCard::restoreOtherController() {
  // What another controller holds at the resource manager besides a connection to the box.
  bandwidthAvailable_ -= std::min(bandwidthAvailable_, settings_.otherBandwidth);
  for (uint32_t channel : settings_.otherChannels)
    channelsAvailable_ &= ~(1ull << (63 - channel % 64));
  if (settings_.otherP2p <= 0 || settings_.otherChannel < 0 || !boxPresent_) return;
  unsigned channel = static_cast<unsigned>(settings_.otherChannel) & 63;
  // Its connections; on a box that kept its counts, those it finds are left as they are.
  uint32_t count = static_cast<uint32_t>(settings_.otherP2p & 0x3f);
  // The larger count wins: with 2 connections kept and 1 configured, the count stays 2.
  if (settings_.keepP2pOnReset) count = std::max(count, oPCR_ >> 24 & 0x3f);
  // Replaces only the count and channel fields: count 1 on channel 7 puts in 0x01070000, while the
  // online and broadcast bits and the payload size stay.
  oPCR_ = (oPCR_ & ~(0x3fu << 24 | 0x3fu << 16)) | count << 24 | channel << 16;
  // Bit 63 is channel 0, so channel 7 clears bit 56 and a full register becomes feffffffffffffff.
  channelsAvailable_ &= ~(1ull << (63 - channel));
  bandwidthAvailable_ -= std::min<uint32_t>(bandwidthAvailable_, 1000);
}

// Works out the channel the box sends on now, or -1 for none. It must follow any change to the
// plug, the box's presence or the stopped and rebooted flags.
void EmulatedCard::transmissionChanged() {
  bool connected = (oPCR_ >> 24 & 0x3f) != 0 || (oPCR_ >> 30 & 1) != 0;
  if (!connected) streamStopped_ = false;  // a new connection starts the stream again
  int channel = boxPresent_ && (oPCR_ >> 31) && connected && !streamStopped_ && !rebooted_
                    ? static_cast<int>(oPCR_ >> 16 & 0x3f)
                    : -1;
  // Only real changes are added, so an entry holds from its cycle until the next entry's, and the
  // last one is the present state.
  if (transmitChanges_.back().second != channel) transmitChanges_.push_back({cycleNow(), channel});
  if (transmitChanges_.size() > 64) transmitChanges_.erase(transmitChanges_.begin());
}

// Written to a temporary file and renamed, so a reader finds either the old status or the new one
// whole. If the temporary file cannot be opened, the old status stays.
void EmulatedCard::writeStatus() {
  if (controlDir_.empty()) return;
  std::string path = controlDir_ + "/status", temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) return;
  std::string names;
  for (const auto& d : devices_) {
    if (d->state == Device::kShutdown) continue;
    names += (names.empty() ? "" : ",") + d->name;
  }
  fprintf(f, "generation=%u\npresent=%d\np2p=%u\ntransmit_channel=%d\n", generation_,
          boxPresent_ ? 1 : 0, oPCR_ >> 24 & 0x3f, transmitChanges_.back().second);
  fprintf(f, "channels_available=%016llx\nbandwidth_available=%u\ndevices=%s\noverruns=%llu\n",
          static_cast<unsigned long long>(channelsAvailable_), bandwidthAvailable_, names.c_str(),
          static_cast<unsigned long long>(overruns_));
  fprintf(f, "unpadded_frames=%llu\n", static_cast<unsigned long long>(unpaddedFrames_));
  fprintf(f, "receive_contexts=%d\n", receiveContextsInUse());
  fclose(f);
  rename(temp.c_str(), path.c_str());
}

void EmulatedCard::logAvc(const std::vector<uint8_t>& command,
                          const std::vector<uint8_t>& response) {
  if (controlDir_.empty()) return;
  auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for a space, two hex digits and the terminating zero.
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
      snprintf(piece, sizeof piece, i ? " %02x" : "%02x", bytes[i]);
      text += piece;
    }
    return text;
  };
  if (FILE* f = fopen((controlDir_ + "/avc.log").c_str(), "a")) {
    fprintf(f, "%s -> %s\n", hex(command).c_str(), hex(response).c_str());
    fclose(f);
  }
}

// A file is taken as soon as its name starts with "cmd-" and is read once, so it must be complete
// when it gets that name.
void EmulatedCard::runCommands() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(controlDir_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (strncmp(entry->d_name, "cmd-", 4) == 0) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  // readdir gives no fixed order. Names sort as text, so cmd-10 runs before cmd-2.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = controlDir_ + "/" + name;
    std::istringstream lines(readWhole(path));
    std::string line;
    {
      // Held for the whole file, so no timer or isochronous cycle comes between its lines.
      std::lock_guard<std::mutex> lock(mutex_);
      while (std::getline(lines, line)) runCommand(line);
      // Before the file is removed, so that whoever waits for its disappearance then reads a
      // status with the commands' effects.
      writeStatus();
    }
    unlink(path.c_str());  // consumed: the commands have taken effect
  }
}

void EmulatedCard::runCommand(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  // Stays 0 when the line has no number, so a bare "drop" adds nothing.
  uint64_t count = 0;
  words >> verb >> count;
  if (verb == "reset") {
    busReset();
  } else if (verb == "leave" || verb == "join") {
    boxPresent_ = verb == "join";
    busReset();
  } else if (verb == "drop") {
    // Counts add up: "drop 2" and then "drop 3" leave five pending if none was used in between.
    dropPending_ += count;
  } else if (verb == "corrupt") {
    corruptPending_ += count;
  } else if (verb == "fcp-lose") {
    losePending_ += count;
  } else if (verb == "fcp-duplicate") {
    duplicatePending_ += count;
  } else if (verb == "box-lag") {
    // Applies from the next reset; a timer already set keeps its delay.
    settings_.boxLagMs = static_cast<int>(count);
  } else if (verb == "protect" || verb == "empty") {
    // "protect 5+7", "empty none": the channels of the signal's kind from now on.
    std::istringstream rest(line);
    std::string channels;
    // The line is parsed afresh because reading a number above would take only the 5 of "5+7" and
    // fail on "none".
    rest >> verb >> channels;
    (verb == "protect" ? settings_.protectedChannels : settings_.emptyChannels) =
        parseChannelSet(channels);
  } else if (verb == "reboot") {
    rebooted_ = true;
    transmissionChanged();
  } else if (verb == "stop-stream") {
    // Unlike a reboot, this ends once the plug has no connection left: transmissionChanged then
    // clears the flag, and the next connection gets a stream.
    streamStopped_ = true;
    transmissionChanged();
  } else if (!verb.empty()) {
    // Blank lines are ignored; an unknown word is logged and the file's remaining lines still run.
    if (FILE* f = fopen((controlDir_ + "/errors.log").c_str(), "a")) {
      fprintf(f, "unknown command: %s\n", line.c_str());
      fclose(f);
    }
  }
}

}  // namespace kbus
