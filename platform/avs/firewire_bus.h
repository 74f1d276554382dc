// Real FireWire, through Debian's libraw1394, libavc1394/librom1394 and libiec61883. Built only
// when those libraries are installed (ORVANE_HAVE_FIREWIRE).
#pragma once

#include "platform/avs/AVS.h"

namespace AVS::linux_firewire {

// Enumerates every port and node, adds each AV/C unit to the controller's list (reporting it),
// and keeps watching the bus for resets, arrivals and departures until the controller goes.
// With no FireWire on the machine, adds nothing.
void attachBus(AVCDeviceController& controller);

}  // namespace AVS::linux_firewire
