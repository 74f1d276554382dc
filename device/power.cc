// Placeholder until power management lands.
#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::power(bool) {
  throw StringException("power switching is not yet available");
}
void OrvaneFirewireNetworkEncoder::notificationPowerOff() {}
void OrvaneFirewireNetworkEncoder::armPowerOff(AVS::AVCDevice*) {}
void OrvaneFirewireNetworkEncoder::cancelPowerOff() {}
