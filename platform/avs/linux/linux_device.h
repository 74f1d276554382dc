// One AV/C unit on real FireWire: identity from its ROM, AV/C frames through FCP on a handle of
// its own, and receiver streams from its output plugs.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/avs/backend.h"
#include "platform/avs/linux/cmp.h"
#include "platform/avs/linux/raw1394_handle.h"
#include "platform/avs/linux/unit_log.h"

namespace avs::linux_firewire {

class LinuxDevice : public backend::Device {
 public:
  LinuxDevice(std::shared_ptr<NodeRecord> record, backend::Identity identity);

  backend::Identity identity() const override { return identity_; }
  // Succeeds while the unit is on the bus. The first open ends the record of discovery.
  Status open() override;
  void close() override {}
  // One command at a time per port (the loop and others may share a device): writes the
  // frame, zero-padded to whole quadlets, into the unit's FCP command register and waits for
  // the final response to it (past INTERIM), matched on subunit, opcode and, for PASS THROUGH,
  // the operation. A STATUS command that met no answer is sent once more. Each frame sent, with
  // its response and round-trip time, goes to the unit's log when one is attached
  // (NodeRecord::attachLog), and to the record of discovery until the device is first opened.
  Result<avc::Frame> transact(std::span<const uint8_t> command) override;
  // Connects the unit's output plug to this machine (CMP) and returns the stream; fails with the
  // reason when the connection cannot be made.
  Result<std::unique_ptr<backend::Stream>> createStream(unsigned plug,
                                                        const StreamHandlers& handlers) override;

  // The unit's output master plug and output plug `plug` registers, read now (for the probe).
  struct PlugRegisters {
    std::optional<MasterPlug> master;
    std::optional<OutputPlug> output;
  };
  PlugRegisters readPlugRegisters(unsigned plug);
  const std::shared_ptr<NodeRecord>& record() const { return record_; }
  // The frames sent before the device was first opened: the device list's questions when it
  // added the device (UNIT INFO, SUBUNIT INFO, PLUG INFO), at most kDiscoveryFrames of them.
  std::vector<AvcTransaction> discoveryTransactions() const { return discovery_.transactions(); }
  static constexpr size_t kDiscoveryFrames = 8;

  // The device this backend sits behind (set once the list has added it).
  void setOwner(avs::Device* owner) { owner_ = owner; }

 private:
  Result<avc::Frame> transactOnce(raw1394handle_t h, std::span<const uint8_t> command);
  // transactOnce, noted in the logs that want it.
  Result<avc::Frame> transactLogged(raw1394handle_t h, std::span<const uint8_t> command);

  const std::shared_ptr<NodeRecord> record_;
  const backend::Identity identity_;
  avs::Device* owner_ = nullptr;
  std::atomic<bool> opened_{false};
  UnitLog discovery_{kDiscoveryFrames};
};

// Whether `response` answers `command`: the same subunit and opcode and, for PASS THROUGH, the
// same operation id, so that a late answer to the key before is not taken for this key's.
bool fcpResponseMatches(std::span<const uint8_t> response, std::span<const uint8_t> command);

}  // namespace avs::linux_firewire
