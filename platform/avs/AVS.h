// FireWire AV/C device services: the device controller and its device list, devices, the panel
// subunit, and MPEG-2 receiver streams.
//
// The classes here are the encoder's view. Each device is reached through a backend
// (platform/avs/backend.h): the virtual cable box, or real FireWire through Debian's libraries.
// AV/C frames are built and judged here, once, for every backend.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runloop/run_loop.h"

namespace AVS {

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int32_t IOReturn;

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);         // general error
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CD);       // device not open
constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6);       // no response
constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xE00002E2);  // rejected
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);   // not ours / invalid
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5);  // already open
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7);      // NOT IMPLEMENTED
constexpr IOReturn kIOReturnNotAttached = static_cast<IOReturn>(0xE00002D8);      // left the bus

// AV/C power states for SetPowerState.
constexpr UInt8 kAVCPowerStateOn = 0x70;
constexpr UInt8 kAVCPowerStateOff = 0x60;

// Device messages, delivered to the callback given to openDevice.
constexpr UInt32 kAVCDeviceMessageBusReset = 1;     // the bus was reset; the device is still there
constexpr UInt32 kAVCDeviceMessageRemoved = 2;      // the device left the bus
constexpr UInt32 kAVCDeviceMessageReconnected = 3;  // a running stream's connection was restored

// Receiver messages, delivered to the receiver's message callback.
constexpr UInt32 kMpeg2ReceiverAllocateIsochPort = 1;
constexpr UInt32 kMpeg2ReceiverDCLOverrun = 2;         // packets were lost (the overrun count)
constexpr UInt32 kMpeg2ReceiverReceivedBadPacket = 4;  // a packet without the 0x47 sync byte
constexpr UInt32 kMpeg2ReceiverReleaseIsochPort = 5;

constexpr UInt32 kMPEG2TSPacketSize = 188;

class AVCDevice;
class AVCDeviceController;
class AVCDeviceStream;
class MPEG2Receiver;
class StringLogger;  // never defined: loggers are not supported, only null is passed
namespace backend {
class Device;
class Stream;
}  // namespace backend

typedef IOReturn (*AVCDeviceControllerNotification)(AVCDeviceController* controller, void* refCon,
                                                    AVCDevice* device);
typedef IOReturn (*AVCDeviceMessageNotification)(AVCDevice* device, UInt32 messageType,
                                                 void* messageArgument, void* refCon);
// The plain data callback is not supported; only null is passed.
typedef IOReturn (*DataPushProc)(UInt32 tsPacketCount, UInt32** ppBuf, void* refCon);
// Called on the receiver's thread with `tsPacketCount` pointers to 188-byte packets, one call at
// a time. Returns kIOReturnSuccess, or kIOReturnError when the packets could not be stored.
typedef IOReturn (*MPEG2ReceiverExtendedDataPushProc)(UInt32 tsPacketCount, UInt32** ppBuf,
                                                      void* refCon, UInt32 isochHeader,
                                                      UInt32 cipHeader0, UInt32 cipHeader1,
                                                      UInt32 fireWireTimeStamp);
typedef void (*MPEG2ReceiverMessageReceivedProc)(UInt32 message, UInt32 param1, UInt32 param2,
                                                 void* refCon);

// Makes the controller, fills its device list from every backend available (real FireWire when
// built with it) and reports each device through `notification` (on the calling thread's run
// loop for devices that come later). The result is judged by *ppController being non-null.
IOReturn CreateAVCDeviceController(AVCDeviceController** ppController,
                                   AVCDeviceControllerNotification notification, void* refCon,
                                   AVCDeviceMessageNotification globalMessageNotification);
// Stops every backend, then frees the controller and its devices.
IOReturn DestroyAVCDeviceController(AVCDeviceController* controller);

// Adds one virtual cable box described by `options` (comma-separated key=value; see
// platform/avs/virtual/virtual_box_options.h) to the end of the device list and reports it.
// Returns false and sets *error (naming the key and the fault) when the options are bad.
bool AddSimulatedDevice(AVCDeviceController* controller, const std::string& options,
                        std::string* error);

class AVCDeviceController {
 public:
  // The attached devices, as AVCDevice pointers, in a stable order. Changed only on the thread
  // that created the controller.
  CFMutableArrayRef avcDeviceArray = nullptr;

  // Backends: hands a new device to the controller, which appends it to the list, keeps it for
  // its whole life and reports it. Call on the controller's thread.
  AVCDevice* addDevice(std::unique_ptr<backend::Device> device);
  // Backends: takes a device that left the bus out of the list. The object stays valid (marked
  // not attached) until the controller is destroyed, since its users hold plain pointers.
  void removeDevice(AVCDevice* device);
  // The controller's run loop (where backends post their events).
  CFRunLoopRef runLoop() const { return runLoop_; }

  AVCDeviceController(AVCDeviceControllerNotification notification, void* refCon);
  ~AVCDeviceController();
  AVCDeviceController(const AVCDeviceController&) = delete;
  AVCDeviceController& operator=(const AVCDeviceController&) = delete;

  // Backends that discover devices themselves (real FireWire) are kept here until destruction.
  struct Bus {
    virtual ~Bus() = default;
  };
  void addBus(std::unique_ptr<Bus> bus);

 private:
  AVCDeviceControllerNotification notification_;
  void* refCon_;
  CFRunLoopRef runLoop_;
  std::vector<std::unique_ptr<AVCDevice>> devices_;  // every device ever added, attached or not
  std::vector<std::unique_ptr<Bus>> buses_;
};

class AVCDevice {
 public:
  // Properties, filled when the device is added (from the backend and, for the AV/C ones, from
  // UNIT INFO, SUBUNIT INFO and PLUG INFO). Text fields are NUL-terminated. subUnits counts the
  // subunits listed; the plugs are the isochronous ones; capabilitiesDiscovered is 1 when both
  // SUBUNIT INFO and PLUG INFO were answered (a device silent to UNIT INFO is asked nothing
  // more). A unit with an output plug is an MPEG device, or a DV device when it has a tape
  // subunit; isDVCProDevice, dvMode and mpegMode are not discovered and stay 0.
  UInt64 guid = 0;
  char deviceName[256] = {};
  char vendorName[256] = {};
  UInt32 vendorID = 0;
  UInt32 modelID = 0;
  UInt8 isAttached = 0;
  UInt8 supportsFCP = 0;
  UInt8 hasTapeSubunit = 0;
  UInt8 hasMonitorOrTunerSubunit = 0;
  UInt32 subUnits = 0;
  UInt32 numInputPlugs = 0;
  UInt32 numOutputPlugs = 0;
  UInt8 capabilitiesDiscovered = 0;
  UInt8 isDVDevice = 0;
  UInt8 isDVCProDevice = 0;
  UInt8 dvMode = 0;
  UInt8 isMPEGDevice = 0;
  UInt8 mpegMode = 0;

  // Opens the device for exclusive use; `notification` receives its messages until closeDevice.
  // 0 on success; fails when it is already open, detached, or the backend refuses.
  IOReturn openDevice(AVCDeviceMessageNotification notification, void* refCon);
  IOReturn closeDevice();
  bool isOpened() const { return opened_; }
  // Sends AV/C POWER with kAVCPowerStateOn or kAVCPowerStateOff; 0 when ACCEPTED.
  IOReturn SetPowerState(UInt8 powerState);
  // Sends one AV/C command frame and waits for its final response (an INTERIM is followed by the
  // real one). 0 when a response arrived; *responseLength is in: capacity, out: length.
  IOReturn AVCCommand(const UInt8* command, UInt32 commandLength, UInt8* response,
                      UInt32* responseLength);

  // Makes a receiver for output plug `plugNumber`; null when the device cannot give one. The
  // receiver reports through `messageProc`; packets go to the callback registered on its
  // MPEG2Receiver. `cyclesPerSegment` and `numSegments` size the receive buffers.
  AVCDeviceStream* CreateMPEGReceiverForDevicePlug(UInt8 plugNumber, DataPushProc dataPushProc,
                                                   void* dataPushRefCon,
                                                   MPEG2ReceiverMessageReceivedProc messageProc,
                                                   void* messageRefCon, StringLogger* logger,
                                                   UInt32 cyclesPerSegment, UInt32 numSegments);
  // Starts delivering packets.
  IOReturn StartAVCDeviceStream(AVCDeviceStream* stream);
  // Returns when delivery has stopped and no data callback of the stream is running.
  IOReturn StopAVCDeviceStream(AVCDeviceStream* stream);
  // Stops and frees the stream; afterwards no callback of either kind runs or comes.
  IOReturn DestroyAVCDeviceStream(AVCDeviceStream* stream);

  // Backends: passes a device message to whoever has the device open (from any thread).
  void postMessage(UInt32 messageType, void* messageArgument);
  backend::Device& backendDevice() { return *backend_; }

  AVCDevice(AVCDeviceController& controller, std::unique_ptr<backend::Device> device);
  ~AVCDevice();
  AVCDevice(const AVCDevice&) = delete;
  AVCDevice& operator=(const AVCDevice&) = delete;

 private:
  friend class AVCDeviceController;
  void discoverCapabilities();

  // The stream if it is one of this device's, else null.
  std::unique_ptr<AVCDeviceStream>* findStream(AVCDeviceStream* stream);
  // Stops and frees every stream and closes the device (the controller's teardown).
  void shutDown();

  AVCDeviceController& controller_;
  std::unique_ptr<backend::Device> backend_;
  bool opened_ = false;
  // Guards the open's callback, which postMessage reads from any thread.
  std::mutex messageMutex_;
  AVCDeviceMessageNotification messageNotification_ = nullptr;
  void* messageRefCon_ = nullptr;
  std::vector<std::unique_ptr<AVCDeviceStream>> streams_;  // every stream not yet destroyed
};

// The receiver side of a stream: where packets are handed to the encoder.
class MPEG2Receiver {
 public:
  // Installs the packet callback. Call while the stream is stopped.
  IOReturn registerExtendedDataPushCallback(MPEG2ReceiverExtendedDataPushProc handler,
                                            void* refCon);

  // Backends (receiver thread): hands over a batch; returns the callback's status (success, and
  // the batch dropped, when no callback is registered).
  IOReturn deliver(UInt32 count, UInt32** packets, UInt32 isochHeader = 0, UInt32 cipHeader0 = 0,
                   UInt32 cipHeader1 = 0, UInt32 fireWireTimeStamp = 0);
  // Backends (any thread): reports a receiver event.
  void message(UInt32 type, UInt32 param1 = 0, UInt32 param2 = 0);

  MPEG2Receiver(MPEG2ReceiverMessageReceivedProc messageProc, void* messageRefCon);

 private:
  MPEG2ReceiverExtendedDataPushProc extendedHandler_ = nullptr;
  void* extendedRefCon_ = nullptr;
  MPEG2ReceiverMessageReceivedProc messageProc_;
  void* messageRefCon_;
};

class AVCDeviceStream {
 public:
  MPEG2Receiver* pMPEGReceiver;

  AVCDeviceStream(MPEG2ReceiverMessageReceivedProc messageProc, void* messageRefCon);
  ~AVCDeviceStream();

 private:
  friend class AVCDevice;
  MPEG2Receiver receiver_;
  std::unique_ptr<backend::Stream> backend_;
  bool running_ = false;
};

// The device's panel subunit: remote-control keys.
class PanelSubunitController {
 public:
  PanelSubunitController(AVCDevice* device, UInt8 subunitID = 0);
  // Sends `channel` as digit keys: one PASS THROUGH (pressed) per decimal digit, at least three
  // digits, zero-padded. 0 when every key was ACCEPTED.
  IOReturn Tune(UInt16 channel);
  // Sends one PASS THROUGH of `operationID` with `stateFlag` (true = released) and the operands.
  // 0 when ACCEPTED.
  IOReturn PassThrough(UInt8 operationID, bool stateFlag, UInt32 operandLength,
                       const UInt8* operands);

 private:
  AVCDevice* device_;
  UInt8 subunitID_;
};

}  // namespace AVS
