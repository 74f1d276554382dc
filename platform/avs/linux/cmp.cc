#include "platform/avs/linux/cmp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace avs::linux_firewire {
namespace {

using platform::Status;

const char* const kRates[] = {"S100", "S200", "S400", "S800"};

// How long a joined connection's owner has to restore it after a reset (IEC 61883-1 gives it a
// second) before we make a connection of our own.
constexpr auto kOwnerRestoreTime = std::chrono::milliseconds(1200);

std::string plugName(unsigned plug) { return "output plug " + std::to_string(plug); }

}  // namespace

std::string describe(OutputPlug plug) {
  std::string text = plug.online() ? "online" : "offline";
  text += ", " + std::to_string(plug.p2p()) + " point-to-point connection" +
          (plug.p2p() == 1 ? "" : "s");
  text += plug.broadcast() ? ", a broadcast connection" : ", no broadcast connection";
  text += ", channel " + std::to_string(plug.channel()) + ", " + kRates[plug.rate()] + ", " +
          std::to_string(plug.payload()) + " quadlets a packet";
  return text;
}

unsigned bandwidthUnits(OutputPlug plug) {
  int speed = plug.rate() > 2 ? 2 : plug.rate();
  int perQuadlet = (1 << (2 - speed)) * 4;
  int overhead = plug.overhead() > 0 ? plug.overhead() * 32 : 512;
  return static_cast<unsigned>(overhead + (plug.payload() + 3) * perQuadlet);
}

std::string connectionStateDir() {
  const char* dir = getenv("ORVANE_FIREWIRE_STATE_DIR");
  if (dir && *dir) return dir;
  // /run for a daemon run by root or given the folder; elsewhere a folder of the user's own.
  if (access("/run/orvane-firewire-encoder", W_OK) == 0 ||
      mkdir("/run/orvane-firewire-encoder", 0755) == 0)
    return "/run/orvane-firewire-encoder";
  return "/tmp/orvane-firewire-encoder-" + std::to_string(getuid());
}

Connection::Connection(uint64_t guid, unsigned plug, bool broadcast, std::string unit)
    : guid_(guid), plug_(plug), broadcast_(broadcast), unit_(std::move(unit)) {}

std::string Connection::how() const {
  std::string text = "channel " + std::to_string(channel_);
  if (holdsP2p_ && ownsResources_) return text + ", our point-to-point connection";
  if (setBroadcast_) return text + ", our broadcast connection";
  if (holdsP2p_) return text + ", joining another controller's point-to-point connection";
  return text + ", listening to the plug's broadcast connection";
}

namespace {
std::string stateFile(uint64_t guid, unsigned plug) {
  char name[64];
  snprintf(name, sizeof name, "/%016llx-%u", static_cast<unsigned long long>(guid), plug);
  return connectionStateDir() + name;
}
}  // namespace

void Connection::rememberOwnership() const {
  std::string dir = connectionStateDir();
  mkdir(dir.c_str(), 0755);
  std::ofstream out(stateFile(guid_, plug_), std::ios::trunc);
  out << channel_ << ' ' << bandwidth_ << ' ' << (setBroadcast_ ? "broadcast" : "p2p") << ' '
      << getpid() << '\n';
}

void Connection::forgetOwnership() const { unlink(stateFile(guid_, plug_).c_str()); }

bool Connection::allocate(raw1394handle_t h, int channel, unsigned bandwidth) {
  if (raw1394_bandwidth_modify(h, bandwidth, RAW1394_MODIFY_ALLOC) != 0) return false;
  if (raw1394_channel_modify(h, static_cast<unsigned>(channel), RAW1394_MODIFY_ALLOC) != 0) {
    raw1394_bandwidth_modify(h, bandwidth, RAW1394_MODIFY_FREE);
    return false;
  }
  channel_ = channel;
  bandwidth_ = bandwidth;
  return true;
}

Status Connection::allocateNew(raw1394handle_t h, int first, unsigned units) {
  if (raw1394_bandwidth_modify(h, units, RAW1394_MODIFY_ALLOC) != 0) {
    std::optional<ResourceManagerState> manager = readResourceManager(h);
    if (manager && manager->bandwidthAvailable < units) {
      failedOnBusLimit_ = true;
      return Status::failure("the FireWire bus has no isochronous bandwidth left for " + unit_ +
                             " (it needs " + std::to_string(units) + " units, " +
                             std::to_string(manager->bandwidthAvailable) + " are free)");
    }
    return Status::failure("the isochronous resource manager did not grant " +
                           std::to_string(units) + " bandwidth units");
  }
  bool allocated = first >= 0 && raw1394_channel_modify(h, static_cast<unsigned>(first),
                                                        RAW1394_MODIFY_ALLOC) == 0;
  int channel = allocated ? first : -1;
  // Channel 63 is the broadcast channel, never taken for a point-to-point connection.
  for (int next = 0; next < 63 && !allocated; ++next) {
    if (next == first) continue;
    allocated = raw1394_channel_modify(h, static_cast<unsigned>(next), RAW1394_MODIFY_ALLOC) == 0;
    if (allocated) channel = next;
  }
  if (!allocated) {
    raw1394_bandwidth_modify(h, units, RAW1394_MODIFY_FREE);
    std::optional<ResourceManagerState> manager = readResourceManager(h);
    if (manager && (manager->channelsAvailable & ~1ull) == 0) {
      failedOnBusLimit_ = true;
      return Status::failure("the FireWire bus has no free isochronous channel for " + unit_);
    }
    return Status::failure("the isochronous resource manager granted no channel for " +
                           plugName(plug_));
  }
  channel_ = channel;
  bandwidth_ = units;
  return Status::success();
}

void Connection::freeResources(raw1394handle_t h) {
  if (!ownsResources_) return;
  raw1394_channel_modify(h, static_cast<unsigned>(channel_), RAW1394_MODIFY_FREE);
  raw1394_bandwidth_modify(h, bandwidth_, RAW1394_MODIFY_FREE);
  ownsResources_ = false;
  forgetOwnership();
}

Status Connection::connect(raw1394handle_t h, nodeid_t node, int preferredChannel,
                           unsigned resetsNow) {
  failedOnBusLimit_ = false;
  const bool mayTakeOver = !holdsP2p_ && !setBroadcast_ && !ownsResources_;
  std::optional<uint32_t> master = readQuadlet(h, node, kOutputMasterPlugRegister);
  if (!master) return Status::failure("cannot read the unit's output master plug register");
  MasterPlug mpr{*master};
  if (static_cast<int>(plug_) >= mpr.plugs())
    return Status::failure("the unit has " + std::to_string(mpr.plugs()) +
                           " output plugs: there is no " + plugName(plug_));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::optional<uint32_t> value = readQuadlet(h, node, plugAddress());
    if (!value) return Status::failure("cannot read the register of " + plugName(plug_));
    OutputPlug pcr{*value};
    payloadBytes_ = static_cast<unsigned>(pcr.payload()) * 4;
    if (!pcr.online()) return Status::failure(plugName(plug_) + " is offline");
    uint32_t old = 0;
    if (pcr.connected()) {
      const int channel = pcr.channel();
      if (channel_ == channel &&
          ((holdsP2p_ && pcr.p2p() > 0) || (setBroadcast_ && pcr.broadcast())))
        return Status::success();  // ours already
      if (mayTakeOver) {
        // A connection an earlier run of this daemon made and could not take down: ours now.
        std::ifstream in(stateFile(guid_, plug_));
        int savedChannel = -1;
        unsigned savedBandwidth = 0;
        std::string kind;
        pid_t owner = 0;
        // Only a run that has ended: a live one (another daemon on the same box) keeps its own.
        if (in >> savedChannel >> savedBandwidth >> kind >> owner && owner != getpid() &&
            kill(owner, 0) != 0 && errno == ESRCH && savedChannel == channel &&
            ((kind == "p2p" && pcr.p2p() > 0) || (kind == "broadcast" && pcr.broadcast()))) {
          channel_ = channel;
          bandwidth_ = savedBandwidth;
          ownsResources_ = true;
          allocatedAtResets_ = resetsNow;
          holdsP2p_ = kind == "p2p";
          setBroadcast_ = kind == "broadcast";
          fprintf(stderr,
                  "FireWire: taking over the connection on channel %d that an earlier "
                  "run left\n",
                  channel);
          return Status::success();
        }
      }
      if (ownsResources_ && channel != channel_) freeResources(h);  // theirs is the one in use
      if (pcr.p2p() > 0) {
        // Another controller's point-to-point connection: one more count, the same channel.
        if (!compareSwap(h, node, plugAddress(), pcr.raw, pcr.withP2p(pcr.p2p() + 1).raw, &old))
          return Status::failure("cannot lock the register of " + plugName(plug_));
        if (old != pcr.raw) continue;  // it changed meanwhile: look again
        holdsP2p_ = true;
      }
      channel_ = channel;
      return Status::success();
    }
    // Nobody is connected: a connection of our own, on a channel and bandwidth of our own.
    if (!ownsResources_) {
      int first = preferredChannel >= 0 ? preferredChannel : broadcast_ ? mpr.broadcastBase() : -1;
      Status allocated = allocateNew(h, first, bandwidthUnits(pcr));
      if (!allocated.ok()) return allocated;
      ownsResources_ = true;
      allocatedAtResets_ = resetsNow;
    }
    OutputPlug next = broadcast_ ? pcr.withBroadcast(true).withChannel(channel_)
                                 : pcr.withP2p(1).withChannel(channel_);
    if (!compareSwap(h, node, plugAddress(), pcr.raw, next.raw, &old)) {
      freeResources(h);
      channel_ = -1;
      return Status::failure("cannot lock the register of " + plugName(plug_));
    }
    if (old != pcr.raw) continue;
    holdsP2p_ = !broadcast_;
    setBroadcast_ = broadcast_;
    rememberOwnership();
    return Status::success();
  }
  freeResources(h);
  channel_ = -1;
  return Status::failure("the register of " + plugName(plug_) + " kept changing");
}

Status Connection::establish(raw1394handle_t h, nodeid_t node, unsigned resetsNow) {
  Status status = connect(h, node, -1, resetsNow);
  if (!status.ok()) channel_ = ownsResources_ ? channel_ : -1;
  return status;
}

Status Connection::restoreAfterReset(raw1394handle_t h, nodeid_t node, unsigned resetsNow) {
  const bool heldP2p = holdsP2p_;
  // IEC 61883-1 has the unit clear every point-to-point count at a reset; some units keep them.
  holdsP2p_ = false;
  int previous = -1;
  if (ownsResources_) {
    ownsResources_ = false;
    if (allocate(h, channel_, bandwidth_)) {
      ownsResources_ = true;
      allocatedAtResets_ = resetsNow;
      previous = channel_;
      // The channel is ours again at the resource manager, so a point-to-point connection on it
      // is the one we made, kept by a unit that keeps its counts: it holds our one count, and
      // connect() adds none. Had the unit cleared it, connect() makes it again with one count.
      holdsP2p_ = heldP2p;
    } else {
      // Someone else holds the channel now: it is not ours to use or to free.
      fprintf(stderr, "FireWire: channel %d is no longer ours after the bus reset\n", channel_);
      channel_ = -1;
      setBroadcast_ = false;
      forgetOwnership();
    }
  } else if (channel_ >= 0 && !setBroadcast_) {
    // A joined connection: give its owner the time it has to restore it.
    retryServing(
        h,
        [&] {
          std::optional<uint32_t> value = readQuadlet(h, node, plugAddress(), kOwnerRestoreTime);
          return value && OutputPlug{*value}.connected();
        },
        kOwnerRestoreTime);
  }
  Status status = connect(h, node, previous, resetsNow);
  if (!status.ok() && !ownsResources_) channel_ = -1;
  return status;
}

Status Connection::remake(raw1394handle_t h, nodeid_t node) {
  if (!holdsP2p_ && !setBroadcast_) return Status::failure("the connection is not ours to remake");
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::optional<uint32_t> value = readQuadlet(h, node, plugAddress());
    if (!value) return Status::failure("cannot read the register of " + plugName(plug_));
    OutputPlug pcr{*value};
    OutputPlug broken = pcr;
    if (holdsP2p_ && pcr.p2p() > 0) broken = pcr.withP2p(pcr.p2p() - 1);
    if (setBroadcast_ && pcr.broadcast()) broken = broken.withBroadcast(false);
    uint32_t old = 0;
    if (!compareSwap(h, node, plugAddress(), pcr.raw, broken.raw, &old))
      return Status::failure("cannot lock the register of " + plugName(plug_));
    if (old != pcr.raw) continue;
    holdsP2p_ = false;
    setBroadcast_ = false;
    break;
  }
  unsigned resets = allocatedAtResets_;
  return connect(h, node, channel_, resets);
}

void Connection::release(raw1394handle_t h, nodeid_t node, bool unitPresent, unsigned resetsNow) {
  bool othersUseIt = false;
  if (unitPresent && (holdsP2p_ || setBroadcast_)) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::optional<uint32_t> value = readQuadlet(h, node, plugAddress());
      if (!value) break;
      OutputPlug pcr{*value};
      OutputPlug next = pcr;
      if (holdsP2p_ && pcr.p2p() > 0) next = next.withP2p(pcr.p2p() - 1);
      if (setBroadcast_ && pcr.broadcast() && pcr.channel() == channel_)
        next = next.withBroadcast(false);
      othersUseIt = next.connected() && next.channel() == channel_;
      if (next.raw == pcr.raw) break;
      uint32_t old = 0;
      if (!compareSwap(h, node, plugAddress(), pcr.raw, next.raw, &old)) break;
      if (old == pcr.raw) break;
    }
  }
  // A reset since the allocation freed the resources already; a connection still in use by
  // another controller keeps them (it is theirs now).
  if (ownsResources_ && resetsNow == allocatedAtResets_ && !othersUseIt) {
    freeResources(h);
  } else {
    ownsResources_ = false;
    forgetOwnership();
  }
  holdsP2p_ = false;
  setBroadcast_ = false;
  channel_ = -1;
}

}  // namespace avs::linux_firewire
