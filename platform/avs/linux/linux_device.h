// One AV/C unit on real FireWire: identity from its ROM, AV/C frames through FCP on a handle of
// its own, and receiver streams from its output plugs.
#pragma once

#include <memory>
#include <mutex>

#include "platform/avs/backend.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

class LinuxDevice : public backend::Device {
 public:
  LinuxDevice(std::shared_ptr<NodeRecord> record, backend::Identity identity);

  backend::Identity identity() const override { return identity_; }
  // Succeeds while the unit is on the bus.
  Status open() override;
  void close() override {}
  // One command at a time per device (the loop and others may share a device): writes the
  // frame into the unit's FCP command register and waits for the final response, past INTERIM.
  Result<avc::Frame> transact(std::span<const uint8_t> command) override;
  // Connects the unit's output plug to this machine (CMP) and returns the stream; fails when
  // the connection cannot be made.
  Result<std::unique_ptr<backend::Stream>> createStream(unsigned plug,
                                                        const StreamHandlers& handlers) override;

  // The device this backend sits behind (set once the list has added it).
  void setOwner(avs::Device* owner) { owner_ = owner; }

 private:
  const std::shared_ptr<NodeRecord> record_;
  const backend::Identity identity_;
  avs::Device* owner_ = nullptr;
  std::mutex mutex_;  // serialises transactions; guards fcp_
  Handle fcp_;
};

}  // namespace avs::linux_firewire
