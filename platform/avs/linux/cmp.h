// CMP (IEC 61883-1) connections from a unit's output plug to this machine, made with our own
// reads and compare-and-swap locks of the plug registers rather than libiec61883's, so that a
// plug that cannot be read or is offline fails with a reason, an existing connection (another
// controller's point-to-point one, or a broadcast one) is joined on its channel and left intact,
// and a restore after a bus reset swaps in exactly the value it read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/avs/linux/raw1394_handle.h"
#include "platform/result.h"

namespace avs::linux_firewire {

constexpr uint64_t kOutputMasterPlugRegister = 0xFFFFF0000900ull;
constexpr uint64_t kOutputPlugRegister0 = 0xFFFFF0000904ull;

// An output master plug register's fields.
struct MasterPlug {
  uint32_t raw = 0;
  int rate() const { return static_cast<int>(raw >> 30 & 3); }
  int broadcastBase() const { return static_cast<int>(raw >> 24 & 0x3f); }
  int plugs() const { return static_cast<int>(raw & 0x1f); }
};

// An output plug control register's fields.
struct OutputPlug {
  uint32_t raw = 0;
  bool online() const { return raw >> 31; }
  bool broadcast() const { return raw >> 30 & 1; }
  int p2p() const { return static_cast<int>(raw >> 24 & 0x3f); }
  int channel() const { return static_cast<int>(raw >> 16 & 0x3f); }
  int rate() const { return static_cast<int>(raw >> 14 & 3); }
  int overhead() const { return static_cast<int>(raw >> 10 & 0xf); }
  int payload() const { return static_cast<int>(raw & 0x3ff); }  // quadlets
  bool connected() const { return broadcast() || p2p() > 0; }
  OutputPlug withP2p(int count) const {
    return {(raw & ~(0x3fu << 24)) | static_cast<uint32_t>(count & 0x3f) << 24};
  }
  OutputPlug withChannel(int channel) const {
    return {(raw & ~(0x3fu << 16)) | static_cast<uint32_t>(channel & 0x3f) << 16};
  }
  OutputPlug withBroadcast(bool on) const { return {on ? raw | 1u << 30 : raw & ~(1u << 30)}; }
};

// "online, 1 point-to-point connection, no broadcast connection, channel 5, S400, 146 quadlets"
std::string describe(OutputPlug plug);
// The bandwidth allocation units a stream from the plug takes (IEC 61883-1, as libiec61883).
unsigned bandwidthUnits(OutputPlug plug);

// One connection from output plug `plug` of the unit `guid` to this machine. Not thread-safe:
// its owner serialises calls. Every call takes the unit's current node ID.
class Connection {
 public:
  // `unit` names the unit in messages.
  Connection(uint64_t guid, unsigned plug, bool broadcast, std::string unit);

  // Reads the plug registers and connects: joins a connection that exists, or makes one (a
  // point-to-point connection, or a broadcast one when so configured), allocating its channel
  // and bandwidth. Fails with the reason (unreadable, offline, no plug, no channel...).
  platform::Status establish(raw1394handle_t h, nodeid_t node, unsigned resetsNow);
  // After a bus reset: the resource manager has forgotten every allocation, and the unit has
  // forgotten its point-to-point counts (or, some units, kept them). Allocates our channel and
  // bandwidth again (forgetting them when someone else has them now) and connects as
  // establish() does, preferring the channel we had. A connection of ours whose channel we got
  // back is ours whatever the unit did with its count: it ends with exactly one count of ours.
  platform::Status restoreAfterReset(raw1394handle_t h, nodeid_t node, unsigned resetsNow);
  // Breaks our part of the connection and makes it again (a unit that stopped sending starts
  // again on a new connection).
  platform::Status remake(raw1394handle_t h, nodeid_t node);
  // Takes our part of the connection away and frees what we allocated (the resources only when
  // nobody else uses the connection, and only while no reset has freed them already).
  // `unitPresent`: false when the unit has left (no register to write).
  void release(raw1394handle_t h, nodeid_t node, bool unitPresent, unsigned resetsNow);

  int channel() const { return channel_; }
  bool connected() const { return channel_ >= 0; }
  // The plug's packet size in bytes, as of the last read (0 before one).
  unsigned payloadBytes() const { return payloadBytes_; }
  // How the connection was made, for messages.
  std::string how() const;
  // Whether the last failure was the bus's: no bandwidth or no channel left at the isochronous
  // resource manager. Its message then says so whole, naming the unit.
  bool failedOnBusLimit() const { return failedOnBusLimit_; }

 private:
  platform::Status connect(raw1394handle_t h, nodeid_t node, int preferredChannel,
                           unsigned resetsNow);
  bool allocate(raw1394handle_t h, int channel, unsigned bandwidth);
  // A channel (`first` when it is free, else the lowest free one) and `units` of bandwidth for
  // a new connection; fails saying which the bus lacks.
  platform::Status allocateNew(raw1394handle_t h, int first, unsigned units);
  void freeResources(raw1394handle_t h);
  uint64_t plugAddress() const { return kOutputPlugRegister0 + 4ull * plug_; }
  void rememberOwnership() const;
  void forgetOwnership() const;

  const uint64_t guid_;
  const unsigned plug_;
  const bool broadcast_;
  const std::string unit_;
  bool failedOnBusLimit_ = false;
  int channel_ = -1;
  unsigned payloadBytes_ = 0;
  bool holdsP2p_ = false;       // one of the plug's point-to-point counts is ours
  bool setBroadcast_ = false;   // we set the plug's broadcast connection
  bool ownsResources_ = false;  // we allocated channel_ and bandwidth_
  unsigned bandwidth_ = 0;
  unsigned allocatedAtResets_ = 0;  // the port's reset count when they were allocated
};

// Where connections this process owns are noted (channel, bandwidth, kind, process ID), so that
// a later run can take over one that a killed run left behind: ORVANE_FIREWIRE_STATE_DIR, else
// /run/orvane-firewire-encoder when it can be written, else /tmp/orvane-firewire-encoder-<uid>.
std::string connectionStateDir();

}  // namespace avs::linux_firewire
