// A look at a box on FireWire for whoever sets one up: its plug registers, then power on, a
// connection, a few seconds of counting packets (rate, CIP gaps, packets without a sync byte)
// and a clean disconnection, all told on `out`.
#pragma once

#include <chrono>
#include <ostream>

#include "platform/avs/avs.h"

namespace avs::linux_firewire {

// Fails (having said why on `out`) when the device is not on real FireWire, its plugs cannot
// be read, or no stream could be had from it. Opens the device for the probe when it is not
// open, and closes it again.
platform::Status probe(avs::Device& device, std::ostream& out,
                       std::chrono::milliseconds listen = std::chrono::seconds(5));

}  // namespace avs::linux_firewire
