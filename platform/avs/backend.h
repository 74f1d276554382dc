// The one small interface behind which every way of reaching a device lives: the virtual cable
// box, real FireWire. The AV/C frames themselves are built and judged in the common code
// (avc_frames.h), so a backend only moves frames and packets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/avs/avs.h"

namespace avs::backend {

// What a backend knows of a device before any AV/C command is sent (configuration ROM and the
// like). The AV/C properties (subunits, plugs) are discovered through commands.
struct Identity {
  uint64_t guid = 0;
  std::string deviceName;
  std::string vendorName;
  uint32_t vendorID = 0;
  uint32_t modelID = 0;
  bool supportsFCP = true;
};

// A running or stopped stream of MPEG-2 TS packets from one device plug.
class Stream {
 public:
  // Destruction stops delivery first; once it returns, no callback runs or comes.
  virtual ~Stream() = default;
  // Begins delivering packets to the handlers given at creation, on a thread of the backend;
  // fails with the reason when delivery cannot begin.
  virtual Status start() = 0;
  // Returns when delivery has stopped and no call into the handlers is running. May be called
  // when already stopped.
  virtual void stop() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Identity identity() const = 0;
  // Takes the device for use. Called once per open.
  virtual Status open() = 0;
  virtual void close() = 0;
  // Sends one AV/C command frame and returns its final response frame (byte 0 the response
  // code); fails when none came.
  virtual Result<avc::Frame> transact(std::span<const uint8_t> command) = 0;
  // Makes a stream from output plug `plug` that hands packets to `handlers` (which outlive it);
  // fails with the reason when it cannot.
  virtual Result<std::unique_ptr<Stream>> createStream(unsigned plug,
                                                       const StreamHandlers& handlers) = 0;
};

}  // namespace avs::backend
