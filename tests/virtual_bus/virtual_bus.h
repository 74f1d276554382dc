// The virtual FireWire bus behind the test libraw1394: one port with the local node and, while
// it is on the bus, a simulated cable box. The box has a configuration ROM, answers FCP through
// the shared vbox::CableBoxModel, has CMP output plug registers, and transmits the synthetic
// MPEG-2 stream as IEC 61883-4 isochronous packets whenever a connection exists on its plug.
// Tests steer it through a control directory (README.md). One bus per process, shared by every
// handle; all members are thread-safe.
#pragma once

#include <libraw1394/raw1394.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_rom.h"
#include "platform/avs/virtual/cable_box_model.h"

// The library's handle: per-handle state and the queue of events loop_iterate hands out.
struct raw1394_handle {
  struct Event {
    enum Kind { kBusReset, kFcpResponse } kind;
    unsigned generation = 0;
    nodeid_t node = 0;
    std::vector<uint8_t> bytes;
  };

  int port = -1;
  unsigned generation = 0;
  void* userdata = nullptr;
  raw1394_errcode_t errcode = 0;
  int pollFd = -1;   // epoll over the two below: what raw1394_get_fd returns
  int eventFd = -1;  // signalled when an event is queued
  int timerFd = -1;  // ticks while isochronous reception runs
  bus_reset_handler_t busResetHandler = nullptr;
  fcp_handler_t fcpHandler = nullptr;
  tag_handler_t tagHandler = nullptr;
  arm_tag_handler_t armTagHandler = nullptr;
  std::atomic<bool> fcpListening{false};

  std::mutex mutex;  // guards events
  std::deque<Event> events;

  // Isochronous reception (touched only by the thread using the handle).
  raw1394_iso_recv_handler_t isoHandler = nullptr;
  bool isoInitialised = false;
  bool isoRunning = false;
  int isoChannel = -1;
  unsigned isoBufferPackets = 0;
  unsigned isoMaxPacketSize = 0;
  uint64_t isoNextCycle = 0;
  unsigned isoDropped = 0;  // to report with the next packet
};

namespace vbus {

constexpr nodeid_t kLocalBus = 0xffc0;
constexpr uint64_t kCsrBase = 0xFFFFF0000000ull;
constexpr uint64_t kConfigRom = kCsrBase + 0x400;
constexpr uint64_t kFcpCommand = kCsrBase + 0xB00;
constexpr uint64_t kFcpResponse = kCsrBase + 0xD00;
constexpr uint64_t kOutputMasterPlug = kCsrBase + 0x900;
constexpr uint64_t kOutputPlug0 = kCsrBase + 0x904;
constexpr uint64_t kBandwidthAvailable = kCsrBase + 0x220;
constexpr uint64_t kChannelsAvailableHi = kCsrBase + 0x224;
constexpr uint64_t kChannelsAvailableLo = kCsrBase + 0x228;
constexpr unsigned kCyclesPerSecond = 8000;

class Bus {
 public:
  // The process's bus, made on first use (reading the control directory's box.conf).
  static Bus& instance();

  void addHandle(raw1394_handle* handle);
  void removeHandle(raw1394_handle* handle);

  unsigned generation();
  int nodeCount();
  nodeid_t localId();
  nodeid_t irmId() { return localId(); }

  // Asynchronous transactions, synchronous here. 0, or -1 with errno and handle->errcode set.
  int read(raw1394_handle* h, nodeid_t node, uint64_t addr, size_t length, quadlet_t* buffer);
  int write(raw1394_handle* h, nodeid_t node, uint64_t addr, size_t length, const quadlet_t* data);
  int lock(raw1394_handle* h, nodeid_t node, uint64_t addr, unsigned extcode, quadlet_t data,
           quadlet_t arg, quadlet_t* result);
  int modifyChannel(unsigned channel, bool allocate);
  int modifyBandwidth(unsigned units, bool allocate);

  // The bus cycle (125 us units) since the bus came up.
  uint64_t cycleNow();
  // The isochronous channel the box transmits on during `cycle`, or -1.
  int transmitChannelAt(uint64_t cycle);
  // Builds the box's isochronous payload for `cycle` into out (at least kMaxPayload bytes).
  size_t buildPayload(uint64_t cycle, uint8_t* out);
  static constexpr size_t kMaxPayload = 8 + 4 * 192;
  // Whether isochronous reception refuses to start (box.conf iso_start_fails=1), as when the
  // card's receive contexts are all taken.
  bool isoStartFails();
  // Takes one pending "drop" (a packet the receiver loses); false when none is pending.
  bool takeDrop() { return takeOne(dropPending_); }

  // Control actions (also reachable through the control directory).
  void busReset();
  void setBoxPresent(bool present);
  void dropPackets(uint64_t count);
  // The next `count` TS packets the box sends lose their sync byte.
  void corruptPackets(uint64_t count);

 private:
  Bus();
  void configureLocked(const std::string& controlDir);
  static bool takeOne(std::atomic<uint64_t>& counter);
  void queueEvent(raw1394_handle* h, raw1394_handle::Event event);
  void resetLocked();
  void transmissionChangedLocked();
  void writeStatusLocked();
  void logAvc(const std::vector<uint8_t>& command, const std::vector<uint8_t>& response);
  void watchControlDirectory();
  void runCommand(const std::string& line, const std::string& controlDir);
  int fail(raw1394_handle* h, int rcodeOrErrno, bool isRcode);

  std::mutex mutex_;
  std::string controlDir_;
  RomDescription boxRom_, localRom_;
  std::vector<uint32_t> boxRomImage_, localRomImage_;
  bool interim_ = false;  // CONTROL commands get an INTERIM before the final response
  bool silent_ = false;   // FCP frames are taken but never answered
  bool isoStartFails_ = false;
  bool keepP2pOnReset_ = false;  // the box keeps its point-to-point counts through resets
  std::shared_ptr<vbox::CableBoxModel> model_;
  unsigned generation_ = 1;
  bool boxPresent_ = true;
  uint32_t oMPR_ = 0, oPCR_ = 0;
  uint32_t bandwidthAvailable_ = 4915;
  uint64_t channelsAvailable_ = ~0ull;  // bit 63 is channel 0, as in the IRM registers
  std::vector<std::pair<uint64_t, int>> transmitChanges_;  // (from cycle, channel or -1)
  std::atomic<uint64_t> dropPending_{0};
  std::atomic<uint64_t> corruptPending_{0};
  std::vector<raw1394_handle*> handles_;
  std::chrono::steady_clock::time_point epoch_;
  bool watcherStarted_ = false;
};

}  // namespace vbus
