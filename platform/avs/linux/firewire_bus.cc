// Placeholder until the FireWire backend lands: no devices.
#include "platform/avs/firewire_bus.h"

namespace AVS::linux_firewire {
void attachBus(AVCDeviceController&) {}
}  // namespace AVS::linux_firewire
