// A look at a box on FireWire for whoever sets one up: its plug registers, then power on, a
// connection, a few seconds of counting packets (rate, CIP gaps, packets without a sync byte)
// and a clean disconnection, all told on `out`.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/avs/avs.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

// What the card and the bus have left for a stream from a device on FireWire.
struct BusResources {
  // The card's isochronous receive contexts this process holds. The card's total cannot be
  // learnt without taking contexts (disturbing other programs), so it is not known.
  int receiveContextsHeld = 0;
  // The isochronous resource manager's registers; nothing when they could not be read.
  std::optional<ResourceManagerState> manager;
};
// Reads them for `device`; nothing when the device is not on FireWire.
std::optional<BusResources> busResources(avs::Device& device,
                                         std::chrono::milliseconds budget = kSettleTime);
// The lines --list adds for a device on FireWire, as (label, value): "isoReceiveContextsInUse:",
// "isoReceiveContextsTotal:" ("unknown"), "isoBandwidthAvailable:" (units),
// "isoChannelsAvailable:" (a count); "unknown" where the manager could not be read.
std::vector<std::pair<std::string, std::string>> listingLines(const BusResources& resources);

// Fails (having said why on `out`) when the device is not on real FireWire, its plugs cannot
// be read, or no stream could be had from it. Opens the device for the probe when it is not
// open, and closes it again.
platform::Status probe(avs::Device& device, std::ostream& out,
                       std::chrono::milliseconds listen = std::chrono::seconds(5));

}  // namespace avs::linux_firewire
