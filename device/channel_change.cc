// Placeholder until tuning lands.
#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::channelChange(AVS::AVCDevice*, std::string) {
  throw StringException("channel changes are not yet available");
}
void OrvaneFirewireNetworkEncoder::channelChange(std::string) {
  throw StringException("channel changes are not yet available");
}
