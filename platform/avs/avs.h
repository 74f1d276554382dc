// FireWire AV/C device services: the device list, devices, their panel subunit, and MPEG-2 TS
// receiver streams. Plain C++: devices in a vector, frames and packets as byte spans, callbacks
// as std::function, results as platform::Status / platform::Result.
//
// Each device is reached through a backend (backend.h): the virtual cable box (virtual/), or real
// FireWire through Debian's libraries (linux/). app/ attaches the backends; AV/C frames are built
// and judged here, once, for every backend (avc_frames.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/avs/avc_frames.h"
#include "platform/loop/event_loop.h"
#include "platform/result.h"

namespace avs {

using platform::Result;
using platform::Status;

constexpr size_t kPacketSize = 188;  // one MPEG-2 transport stream packet

namespace backend {
class Device;
class Stream;
}  // namespace backend
class Device;

// Messages about an open device. The numbers are the ones the daemon logs. kStreamSilent: its
// stream has delivered nothing even though its connection was made anew (a box that rebooted
// may send nothing until it is tuned again); kReturned: it had left the bus and is back.
enum class DeviceMessage : uint32_t {
  kBusReset = 1,
  kRemoved = 2,
  kReconnected = 3,
  kStreamSilent = 4,
  kReturned = 5
};

// What a stream reports besides its packets: packets lost because the data block counter of the
// box's isochronous packets jumped (kCounterGap: lost on the bus or in the card), packets lost
// because the stream's own delivery queue was full (kOverrun: the consumer fell behind), and
// packets without their sync byte (kBadPacket).
enum class StreamMessage { kOverrun, kBadPacket, kCounterGap };

// The isochronous header's 4-bit `sy` field. Bits 3-2 are the encryption mode indicator of DTCP:
// 00 for a stream sent in the clear, anything else for an encrypted one.
constexpr uint8_t kSyEmiMask = 0x0C;
constexpr bool encryptedSy(uint8_t sy) { return (sy & kSyEmiMask) != 0; }

// What is known of a device: from its backend (identity) and, for the AV/C part, from UNIT INFO,
// SUBUNIT INFO and PLUG INFO, asked when it is added. A unit with an isochronous output plug is
// an MPEG device, or a DV device when it has a tape subunit; isDVCProDevice, dvMode and mpegMode
// are not discovered and stay 0. capabilitiesDiscovered: both SUBUNIT INFO and PLUG INFO were
// answered (a device silent to UNIT INFO is asked nothing more).
struct DeviceProperties {
  uint64_t guid = 0;
  std::string deviceName;
  std::string vendorName;
  uint32_t vendorID = 0;
  uint32_t modelID = 0;
  bool supportsFCP = false;
  bool hasTapeSubunit = false;
  bool hasMonitorOrTunerSubunit = false;
  uint32_t subUnits = 0;
  uint32_t numInputPlugs = 0;
  uint32_t numOutputPlugs = 0;
  bool capabilitiesDiscovered = false;
  bool isDVDevice = false;
  bool isDVCProDevice = false;
  uint8_t dvMode = 0;
  bool isMPEGDevice = false;
  uint8_t mpegMode = 0;
};

// Where a stream's packets and messages go.
struct StreamHandlers {
  // The capture thread of the backend, one call at a time: whole 188-byte packets, contiguous,
  // valid only during the call, all of which came with the isochronous header's `sy` value `sy`
  // (a change of `sy` starts a new batch; backends without one pass 0).
  std::function<void(std::span<const uint8_t> packets, uint8_t sy)> onPackets;
  // Any thread: `count` packets lost (kCounterGap, kOverrun) or without their sync byte
  // (kBadPacket).
  std::function<void(StreamMessage message, uint32_t count)> onMessage;
};

// A receiver stream from one output plug of a device.
class Stream {
 public:
  // Stops first; once it returns no callback runs or comes.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Begins delivering packets, on a thread of the backend. Fails (with the backend's reason)
  // when the stream cannot start; nothing is delivered then. Starting a running stream succeeds.
  Status start();
  // Returns when delivery has stopped and no callback is running. May be called when stopped.
  void stop();
  bool running() const { return running_; }

 private:
  friend class Device;
  Stream(Device& device, std::unique_ptr<StreamHandlers> handlers,
         std::unique_ptr<backend::Stream> backend);
  // The device is going away (its list is destroyed): stops and lets go of the backend, so that
  // the object left with its user is inert; start() fails from then on.
  void detach();

  Device* device_;                            // null once detached
  std::unique_ptr<StreamHandlers> handlers_;  // where the backend delivers; stable address
  std::unique_ptr<backend::Stream> backend_;  // destroyed before the handlers
  bool running_ = false;
};

class DeviceList;

class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceProperties& properties() const { return properties_; }
  const std::string& name() const { return properties_.deviceName; }
  // False once the device has left the bus (the object stays valid while the list lives).
  bool attached() const { return attached_; }

  // Takes the device for exclusive use; `onMessage` (called on any thread) receives its
  // messages until close(). Fails when it is open already, detached, or the backend refuses.
  Status open(std::function<void(DeviceMessage)> onMessage);
  // Stops its streams and gives the device back. Nothing when not open.
  void close();
  bool isOpen() const { return open_; }

  // Sends AV/C POWER (on or off); succeeds when the device ACCEPTED it.
  Status setPower(bool on);
  // Sends one AV/C command frame and returns its final response (past an INTERIM); fails when
  // the device is not open or no response came.
  Result<avc::Frame> command(std::span<const uint8_t> frame);
  // Makes a receiver for output plug `plug`, delivering to `handlers`; fails when the device is
  // not open or cannot give one.
  Result<std::unique_ptr<Stream>> createStream(unsigned plug, StreamHandlers handlers);

  // Backends: passes a message to whoever has the device open (from any thread).
  void postMessage(DeviceMessage message);
  backend::Device& backendDevice() { return *backend_; }

 private:
  friend class DeviceList;
  explicit Device(std::unique_ptr<backend::Device> backend);
  void discoverCapabilities();

  friend class Stream;
  std::unique_ptr<backend::Device> backend_;
  std::vector<Stream*> streams_;  // the streams made from it and not yet destroyed
  DeviceProperties properties_;
  bool attached_ = true;
  bool open_ = false;
  std::mutex messageMutex_;  // guards onMessage_, which postMessage reads from any thread
  std::function<void(DeviceMessage)> onMessage_;
};

// The device's panel subunit: remote-control keys as PASS THROUGH commands.
class Panel {
 public:
  explicit Panel(Device& device, uint8_t subunitId = 0) : device_(device), id_(subunitId) {}
  // Sends `channel` as digit keys (pressed), at least three digits, zero-padded; stops at the
  // first key the device does not ACCEPT and fails.
  Status tune(uint16_t channel);
  // One PASS THROUGH of `operation` (released when `released`) with `operands`; succeeds when
  // ACCEPTED.
  Status passThrough(uint8_t operation, bool released, std::span<const uint8_t> operands = {});

 private:
  Device& device_;
  uint8_t id_;
};

// Every attached device, in a stable order, and the backends that find them.
class DeviceList {
 public:
  // `onAdded` is told of every device added (on the loop's thread); backends post their events
  // to `loop`.
  DeviceList(loop::EventLoop& loop, std::function<void(Device&)> onAdded);
  // Stops every backend (no device is added, removed or reported afterwards), then frees the
  // devices and their streams.
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // The attached devices, in the order they were added. Changed only on the loop's thread.
  const std::vector<Device*>& devices() const { return attached_; }
  loop::EventLoop& loop() const { return loop_; }

  // Backends (loop thread): adds a device at the end of the list, asks it its capabilities and
  // reports it. Returns it.
  Device& add(std::unique_ptr<backend::Device> device);
  // Backends (loop thread): takes a device that left the bus out of the list and tells whoever
  // has it open (kRemoved). The object stays valid until the list is destroyed.
  void remove(Device& device);

  // A backend that discovers devices itself (real FireWire), kept until destruction.
  struct Bus {
    virtual ~Bus() = default;
  };
  void addBus(std::unique_ptr<Bus> bus);

 private:
  loop::EventLoop& loop_;
  std::function<void(Device&)> onAdded_;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<std::unique_ptr<Device>> everyDevice_;  // attached or not
  std::vector<Device*> attached_;
};

}  // namespace avs
