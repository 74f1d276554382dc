/*
 * Simulates a small FireWire bus in memory, answering transactions from register fields,
 * configuration ROM images and the box model. A compare-swap on the output plug starts or stops
 * the box's transmission; changes are logged by cycle, and the receiving side asks cycle by cycle
 * which channel is on the air and what the payload is. FCP answers and bus resets reach handles as
 * queued events. One non-recursive mutex guards the shared state: methods ending in Locked need it
 * held, and the public ones that take it must be called without it. A detached thread turns files
 * in the control directory into bus actions, and a status file reports the result.
 */
#include "virtual_bus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/avs/avc_frames.h"
#include "platform/avs/virtual/synthetic_stream.h"

namespace vbus {
namespace {

// Source packets per cycle, repeating every eight cycles: a few per cycle, none in some, as a
// box sends them (15 per 8 cycles: 15,000 TS packets a second, about 22.6 Mbit/s).
constexpr unsigned kPattern[8] = {2, 3, 0, 2, 3, 2, 0, 3};
// Must be the sum of kPattern, and kMaxPerCycle its largest entry: buildPayload numbers packets
// with the sum, so a wrong one would repeat or skip numbers at each eight-cycle boundary.
constexpr unsigned kPerPattern = 15;
constexpr unsigned kMaxPerCycle = 3;

constexpr uint32_t kOutputPlugOnline = 1u << 31;
// The largest payload in quadlets, for the plug's low bits: (8 + 3 * 192) / 4 = 146.
constexpr uint32_t kPlugPayloadQuadlets = (8 + kMaxPerCycle * 192) / 4;

// Gives bytes as "00 48 7c"; a piece is at most a space, two digits and the terminator, which
// fills the four chars exactly.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(piece, sizeof piece, i ? " %02x" : "%02x", bytes[i]);
    text += piece;
  }
  return text;
}

// A file that cannot be opened reads as empty text, so a control directory without box.conf keeps
// the defaults.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Bus& Bus::instance() {
  // Never destroyed: handles and the control thread may outlive static destruction.
  static Bus* bus = new Bus();
  return *bus;
}

Bus::Bus() : epoch_(std::chrono::steady_clock::now()) {
  const char* dir = getenv("ORVANE_VIRTUAL_BUS_DIR");
  std::lock_guard<std::mutex> lock(mutex_);
  configureLocked(dir ? dir : "");
}

// Puts the box, registers and pending faults back to their defaults, then lets box.conf override
// them. The caller holds mutex_. The generation, the epoch and the handle list are left as they
// are, so cycle numbers go on counting across a reconfiguration.
void Bus::configureLocked(const std::string& controlDir) {
  controlDir_ = controlDir;
  boxRom_ = RomDescription{};
  boxRom_.guid = 0x00E0A10000C0FFEEull;
  boxRom_.vendorId = 0x00E0A1;
  boxRom_.modelId = 0x00C0B0;
  boxRom_.vendorName = "Orvane Labs";
  boxRom_.modelName = "Virtual Cable Box";
  boxRom_.avcUnit = true;
  boxPresent_ = true;
  interim_ = false;
  silent_ = false;
  isoStartFails_ = false;
  keepP2pOnReset_ = false;
  bool rejectPanel = false;
  if (!controlDir_.empty()) {
    std::istringstream conf(readWhole(controlDir_ + "/box.conf"));
    std::string line;
    while (std::getline(conf, line)) {
      size_t eq = line.find('=');
      // Blank lines have no '=' and are skipped here too. Nothing is trimmed: "avc = 1" yields the
      // key "avc " and matches nothing, and a switch is on only for exactly "1".
      if (eq == std::string::npos || line[0] == '#') continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "guid") boxRom_.guid = std::strtoull(value.c_str(), nullptr, 16);
      if (key == "vendor_id") boxRom_.vendorId = std::strtoul(value.c_str(), nullptr, 16);
      if (key == "model_id") boxRom_.modelId = std::strtoul(value.c_str(), nullptr, 16);
      if (key == "vendor_name") boxRom_.vendorName = value;
      if (key == "model_name") boxRom_.modelName = value;
      if (key == "avc") boxRom_.avcUnit = value == "1";
      if (key == "present") boxPresent_ = value == "1";
      if (key == "interim") interim_ = value == "1";
      if (key == "silent") silent_ = value == "1";
      if (key == "iso_start_fails") isoStartFails_ = value == "1";
      if (key == "keep_p2p_on_reset") keepP2pOnReset_ = value == "1";
      if (key == "reject_panel") rejectPanel = value == "1";
    }
  }
  // Made after box.conf is read, as reject_panel is a constructor argument; the ROM images below
  // likewise need the final descriptions.
  model_ = std::make_shared<vbox::CableBoxModel>(rejectPanel);
  localRom_ = RomDescription{};
  localRom_.guid = 0x00E0A1FFFE000001ull;
  localRom_.vendorId = 0x00E0A1;
  boxRomImage_ = buildConfigRom(boxRom_);
  localRomImage_ = buildConfigRom(localRom_);
  oMPR_ = 2u << 30 | 63u << 24 | 1;  // S400, broadcast base 63, one output plug
  // Online but unconnected, on channel 0: 0x80008092, where 0x92 is the payload of 146 quadlets.
  oPCR_ = kOutputPlugOnline | 2u << 14 | kPlugPayloadQuadlets;
  channelsAvailable_ = ~0ull;
  bandwidthAvailable_ = 4915;
  // The first entry covers cycle 0 onwards with "not transmitting", so back() always has an
  // element to read; writeStatusLocked below already relies on it.
  transmitChanges_.assign(1, {0, -1});
  dropPending_ = 0;
  corruptPending_ = 0;
  writeStatusLocked();
}

void Bus::addHandle(raw1394_handle* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A process that runs one test after another gets a fresh box for each control directory.
  const char* dir = getenv("ORVANE_VIRTUAL_BUS_DIR");
  // Open handles pin the configuration: a changed directory takes effect only when a handle is
  // added while no other is registered.
  if (handles_.empty() && controlDir_ != (dir ? dir : "")) configureLocked(dir ? dir : "");
  handles_.push_back(handle);
  // Started once per process. The thread rereads controlDir_ each round, so it follows a later
  // change of directory.
  if (!watcherStarted_ && !controlDir_.empty()) {
    watcherStarted_ = true;
    std::thread([this] { watchControlDirectory(); }).detach();
  }
}

// Events are queued while mutex_ is held and only to handles in the list, so once this returns no
// further event goes to the handle.
void Bus::removeHandle(raw1394_handle* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
}

bool Bus::isoStartFails() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isoStartFails_;
}

unsigned Bus::generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

int Bus::nodeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxPresent_ ? 2 : 1;
}

// The box takes node 0 while present, which makes the local node 0xffc1; alone, the local node is
// 0xffc0. The id therefore changes when the box joins or leaves.
nodeid_t Bus::localId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kLocalBus | (boxPresent_ ? 1 : 0);
}

// Records a failure and returns -1, so callers can return it directly. A response code always
// gives EIO in errno; a plain errno is stored negated in errcode.
int Bus::fail(raw1394_handle* h, int code, bool isRcode) {
  if (isRcode) {
    h->errcode = raw1394_make_errcode(0x1, code);  // ack complete, then an error response
    errno = EIO;
  } else {
    h->errcode = -code;
    errno = code;
  }
  return -1;
}

int Bus::read(raw1394_handle* h, nodeid_t node, uint64_t addr, size_t length, quadlet_t* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (h->port != 0) return fail(h, EINVAL, false);
  // A handle that has not taken up the latest reset holds an old generation, and its node ids may
  // now mean another node.
  if (h->generation != generation_) return fail(h, EAGAIN, false);
  unsigned phy = node & 0x3f;
  bool box = boxPresent_ && phy == 0 && (node & 0xffc0) == kLocalBus;
  // Never true together with box: 0xffc0 names the box while it is present and the local node once
  // it has left.
  bool local = node == (kLocalBus | (boxPresent_ ? 1 : 0));
  if (!box && !local) return fail(h, ETIMEDOUT, false);  // nobody acknowledges
  if (length == 0 || length % 4) return fail(h, RAW1394_RCODE_TYPE_ERROR, true);
  const std::vector<uint32_t>& rom = box ? boxRomImage_ : localRomImage_;
  size_t quadlets = length / 4;
  // Blocks are served only from the ROM and must lie wholly inside the image. Eight bytes at
  // offset 0x408 give quadlets 2 and 3, in bus byte order.
  if (addr >= kConfigRom && addr + length <= kConfigRom + 4 * rom.size() && addr % 4 == 0) {
    for (size_t i = 0; i < quadlets; ++i) buffer[i] = htonl(rom[(addr - kConfigRom) / 4 + i]);
    return 0;
  }
  if (quadlets != 1) return fail(h, RAW1394_RCODE_ADDRESS_ERROR, true);
  if (box && addr == kOutputMasterPlug) {
    buffer[0] = htonl(oMPR_);
  } else if (box && addr == kOutputPlug0) {
    buffer[0] = htonl(oPCR_);
  } else if (local && addr == kBandwidthAvailable) {
    buffer[0] = htonl(bandwidthAvailable_);
  } else if (local && addr == kChannelsAvailableHi) {
    buffer[0] = htonl(static_cast<uint32_t>(channelsAvailable_ >> 32));
  } else if (local && addr == kChannelsAvailableLo) {
    buffer[0] = htonl(static_cast<uint32_t>(channelsAvailable_));
  } else {
    return fail(h, RAW1394_RCODE_ADDRESS_ERROR, true);
  }
  return 0;
}

int Bus::write(raw1394_handle* h, nodeid_t node, uint64_t addr, size_t length,
               const quadlet_t* data) {
  std::vector<uint8_t> command(reinterpret_cast<const uint8_t*>(data),
                               reinterpret_cast<const uint8_t*>(data) + length);
  std::shared_ptr<vbox::CableBoxModel> model;
  nodeid_t boxId = kLocalBus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (h->port != 0) return fail(h, EINVAL, false);
    if (h->generation != generation_) return fail(h, EAGAIN, false);
    bool box = boxPresent_ && node == kLocalBus;
    bool local = node == (kLocalBus | (boxPresent_ ? 1 : 0));
    if (!box && !local) return fail(h, ETIMEDOUT, false);
    if (!box || addr != kFcpCommand) return fail(h, RAW1394_RCODE_ADDRESS_ERROR, true);
    if (length < 3 || length > 512) return fail(h, RAW1394_RCODE_DATA_ERROR, true);
    // Copied under the lock so that the model stays alive if a reconfiguration replaces it while
    // respond runs unlocked.
    model = model_;
  }
  // The box answers by writing its response into our FCP response register, which every
  // listening handle sees.
  std::vector<uint8_t> response = model->respond(command);
  // Called between the two locked sections because logAvc takes mutex_ itself. The line is in the
  // log before any listener can see the response.
  logAvc(command, response);
  std::lock_guard<std::mutex> lock(mutex_);
  // The model has already carried out the command and it has been logged; only the response is
  // withheld.
  if (silent_) return 0;  // a box that takes the frame and never answers
  for (raw1394_handle* listener : handles_) {
    if (!listener->fcpListening) continue;
    // Queued ahead of the final response, so a listener sees the two in that order. The interim
    // frame is the command with its first byte replaced.
    if (interim_ && !command.empty() && command[0] == avs::avc::kControl) {
      std::vector<uint8_t> interim = command;
      interim[0] = avs::avc::kInterim;
      queueEvent(listener, {raw1394_handle::Event::kFcpResponse, 0, boxId, interim});
    }
    queueEvent(listener, {raw1394_handle::Event::kFcpResponse, 0, boxId, response});
  }
  return 0;
}

// Compare-swap on one register: data is the new value, arg the expected one. A mismatch still
// returns 0; the caller learns of it by finding *result different from arg.
int Bus::lock(raw1394_handle* h, nodeid_t node, uint64_t addr, unsigned extcode, quadlet_t data,
              quadlet_t arg, quadlet_t* result) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (h->port != 0) return fail(h, EINVAL, false);
  if (h->generation != generation_) return fail(h, EAGAIN, false);
  bool box = boxPresent_ && node == kLocalBus;
  bool local = node == (kLocalBus | (boxPresent_ ? 1 : 0));
  if (!box && !local) return fail(h, ETIMEDOUT, false);
  if (extcode != RAW1394_EXTCODE_COMPARE_SWAP) return fail(h, RAW1394_RCODE_TYPE_ERROR, true);
  uint32_t swap = ntohl(data), compare = ntohl(arg);
  // The 64-bit channel mask is seen as two 32-bit registers, so a swap works on these copies and
  // the halves are joined again afterwards.
  uint32_t channelsHi = static_cast<uint32_t>(channelsAvailable_ >> 32);
  uint32_t channelsLo = static_cast<uint32_t>(channelsAvailable_);
  uint32_t* reg = nullptr;
  if (box && addr == kOutputMasterPlug) reg = &oMPR_;
  if (box && addr == kOutputPlug0) reg = &oPCR_;
  if (local && addr == kBandwidthAvailable) reg = &bandwidthAvailable_;
  if (local && addr == kChannelsAvailableHi) reg = &channelsHi;
  if (local && addr == kChannelsAvailableLo) reg = &channelsLo;
  if (!reg) return fail(h, RAW1394_RCODE_ADDRESS_ERROR, true);
  uint32_t old = *reg;
  if (old == compare) *reg = swap;
  channelsAvailable_ = static_cast<uint64_t>(channelsHi) << 32 | channelsLo;
  *result = htonl(old);
  // A failed swap comes here too, but leaves the channel as it was and so adds no entry.
  if (reg == &oPCR_) transmissionChangedLocked();
  writeStatusLocked();
  return 0;
}

int Bus::modifyChannel(unsigned channel, bool allocate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel > 63) {
    errno = EINVAL;
    return -1;
  }
  // Channel 5 is bit 58, which is bit 26 of the high register. The range check above keeps the
  // shift within 0 to 63. A set bit means free, so releasing a free channel succeeds and changes
  // nothing.
  uint64_t bit = 1ull << (63 - channel);
  if (allocate) {
    if (!(channelsAvailable_ & bit)) {
      errno = EBUSY;
      return -1;
    }
    channelsAvailable_ &= ~bit;
  } else {
    channelsAvailable_ |= bit;
  }
  writeStatusLocked();
  return 0;
}

int Bus::modifyBandwidth(unsigned units, bool allocate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (allocate) {
    if (units > bandwidthAvailable_) {
      errno = EBUSY;
      return -1;
    }
    bandwidthAvailable_ -= units;
  } else {
    // Capped at the full amount, so releasing more than was taken cannot push the total above
    // 4915.
    bandwidthAvailable_ = std::min<uint32_t>(4915, bandwidthAvailable_ + units);
  }
  writeStatusLocked();
  return 0;
}

// Takes no lock, as transmissionChangedLocked calls it with mutex_ held; epoch_ is set only by the
// constructor. One second is 8000 cycles.
uint64_t Bus::cycleNow() {
  auto elapsed = std::chrono::steady_clock::now() - epoch_;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 125;
}

int Bus::transmitChannelAt(uint64_t cycle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are in cycle order, so the newest one not after `cycle` applies. With {0, -1}, {800,
  // 5}, {1600, -1}, cycle 1000 gives 5. Of two changes in one cycle the later wins.
  for (auto it = transmitChanges_.rbegin(); it != transmitChanges_.rend(); ++it) {
    if (it->first <= cycle) return it->second;
  }
  return -1;
}

size_t Bus::buildPayload(uint64_t cycle, uint8_t* out) {
  unsigned slot = cycle % 8;
  // The number of the cycle's first source packet follows from the cycle alone, so no running
  // counter is needed. Cycle 11 is slot 3: 15 + 2 + 3 + 0 = 20, and it carries packets 20 and 21.
  // An empty slot yields just the 8-byte header.
  uint64_t first = cycle / 8 * kPerPattern;
  for (unsigned i = 0; i < slot; ++i) first += kPattern[i];
  unsigned count = kPattern[slot];
  // CIP header: SID 0, DBS 6, FN 3 (eight blocks a source packet), SPH 1, DBC; then FMT 0x20.
  uint32_t cip0 = 6u << 16 | 3u << 14 | 1u << 10 | static_cast<uint32_t>((first * 8) & 0xff);
  uint32_t cip1 = 2u << 30 | 0x20u << 24;
  uint32_t q[2] = {htonl(cip0), htonl(cip1)};
  memcpy(out, q, 8);
  std::shared_ptr<vbox::CableBoxModel> model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    model = model_;
  }
  uint32_t channel = model->channel();
  for (unsigned i = 0; i < count; ++i) {
    uint8_t* sp = out + 8 + 192 * i;
    // Cycle within the second above a 12-bit offset, which spreads the packets out: the third
    // packet of cycle 8003 gets 3 << 12 | 2000 = 14288.
    uint32_t timeStamp = htonl(static_cast<uint32_t>((cycle % kCyclesPerSecond) << 12 | i * 1000));
    memcpy(sp, &timeStamp, 4);
    vbox::syntheticPacket(first + i, channel, sp + 4);
    if (takeOne(corruptPending_)) sp[4] = 0x00;  // the sync byte
  }
  return 8 + 192 * count;
}

// Several threads may take at once: a failed exchange reloads pending and tries again, and zero is
// never decremented, so the counter cannot wrap.
bool Bus::takeOne(std::atomic<uint64_t>& counter) {
  uint64_t pending = counter.load();
  while (pending > 0) {
    if (counter.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

void Bus::busReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetLocked();
}

void Bus::setBoxPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the reset, which works out the transmission and the status from it. Joining while
  // already present still resets the bus.
  boxPresent_ = present;
  if (!present) oPCR_ &= ~(0x3fu << 24);  // its connections go with it
  resetLocked();
}

// Counts add up: 2 and then 3 leave 5 pending if none was taken between. Being atomic, they need
// no lock.
void Bus::dropPackets(uint64_t count) { dropPending_ += count; }
void Bus::corruptPackets(uint64_t count) { corruptPending_ += count; }

// Callers hold mutex_, so the lock order is bus first, then handle. The event is pushed before the
// signal, so a thread woken by eventFd finds it in the queue.
void Bus::queueEvent(raw1394_handle* h, raw1394_handle::Event event) {
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->events.push_back(std::move(event));
  }
  uint64_t one = 1;
  if (::write(h->eventFd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed signal only delays the event.
  }
}

void Bus::resetLocked() {
  // Raised first so that the events below carry the new number. Handles keep their old generation
  // here, and their transactions fail with EAGAIN until it is updated.
  ++generation_;
  // After a reset, point-to-point connections must be re-established by their owners (a box
  // that keeps its counts goes on sending), and the isochronous resource manager starts with
  // every channel and all bandwidth free.
  if (!keepP2pOnReset_) oPCR_ &= ~(0x3fu << 24);
  channelsAvailable_ = ~0ull;
  bandwidthAvailable_ = 4915;
  transmissionChangedLocked();
  for (raw1394_handle* h : handles_) {
    queueEvent(h, {raw1394_handle::Event::kBusReset, generation_, 0, {}});
  }
  writeStatusLocked();
}

// Logs a change of what the box sends; call it after changing oPCR_ or boxPresent_. A
// point-to-point count or the broadcast bit counts as connected: 0x81058092 is online with one
// connection on channel 5. A second connection on the same channel adds no entry.
void Bus::transmissionChangedLocked() {
  bool connected = (oPCR_ >> 24 & 0x3f) != 0 || (oPCR_ >> 30 & 1) != 0;
  int channel = boxPresent_ && (oPCR_ & kOutputPlugOnline) && connected
                    ? static_cast<int>(oPCR_ >> 16 & 0x3f)
                    : -1;
  if (transmitChanges_.back().second != channel) transmitChanges_.push_back({cycleNow(), channel});
}

void Bus::writeStatusLocked() {
  if (controlDir_.empty()) return;
  // Written aside and renamed over the old file, so a reader sees either the previous status or
  // the new one, never half of it.
  std::string path = controlDir_ + "/status", temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) return;
  // Taken from the change log, so transmissionChangedLocked must have run before this.
  int channel = transmitChanges_.back().second;
  fprintf(f, "generation=%u\npresent=%d\np2p=%u\ntransmit_channel=%d\n", generation_,
          boxPresent_ ? 1 : 0, oPCR_ >> 24 & 0x3f, channel);
  fprintf(f, "channels_available=%016llx\nbandwidth_available=%u\n",
          static_cast<unsigned long long>(channelsAvailable_), bandwidthAvailable_);
  fclose(f);
  rename(temp.c_str(), path.c_str());
}

void Bus::logAvc(const std::vector<uint8_t>& command, const std::vector<uint8_t>& response) {
  std::string line = hexBytes(command) + " -> " + hexBytes(response) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (controlDir_.empty()) return;
  if (FILE* f = fopen((controlDir_ + "/avc.log").c_str(), "a")) {
    fputs(line.c_str(), f);
    fclose(f);
  }
}

void Bus::watchControlDirectory() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string controlDir;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied so that mutex_ is free while commands run, since they take it themselves. With no
      // directory set, opendir fails and the round does nothing.
      controlDir = controlDir_;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(controlDir.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "cmd-", 4) == 0) names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    // Order is by text, so cmd-10 runs before cmd-9. A file is read as soon as its name is seen,
    // so it must be complete by the time it has that name.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = controlDir + "/" + name;
      std::istringstream lines(readWhole(path));
      std::string line;
      while (std::getline(lines, line)) runCommand(line, controlDir);
      unlink(path.c_str());  // consumed: the command has taken effect
    }
  }
}

// Runs one line by its first word; blank lines do nothing and unknown verbs go to errors.log. Must
// be called without mutex_.
void Bus::runCommand(const std::string& line, const std::string& controlDir) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "reset") {
    busReset();
  } else if (verb == "leave") {
    setBoxPresent(false);
  } else if (verb == "join") {
    setBoxPresent(true);
  } else if (verb == "drop") {
    uint64_t count = 0;
    // A missing or unreadable number gives 0, which adds nothing.
    words >> count;
    dropPackets(count);
  } else if (verb == "corrupt") {
    uint64_t count = 0;
    words >> count;
    corruptPackets(count);
  } else if (!verb.empty()) {
    if (FILE* f = fopen((controlDir + "/errors.log").c_str(), "a")) {
      fprintf(f, "unknown command: %s\n", line.c_str());
      fclose(f);
    }
  }
}

}  // namespace vbus
