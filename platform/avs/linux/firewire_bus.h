// Real FireWire, through Debian's libraw1394, libavc1394/librom1394 and libiec61883. Built only
// when those libraries are installed (ORVANE_HAVE_FIREWIRE).
#pragma once

#include "platform/avs/avs.h"
#include "platform/avs/linux/raw1394_handle.h"

namespace avs::linux_firewire {

// Enumerates every port and node, adds each AV/C unit to the list (reporting it), and keeps
// watching the bus for resets, arrivals and departures until the list goes; changes to the
// list are posted to its loop. With no FireWire on the machine, adds nothing. `options` hold
// for every device of the process from then on.
void attachBus(DeviceList& devices, const BusOptions& options);
void attachBus(DeviceList& devices);  // with the default options

}  // namespace avs::linux_firewire
