// Placeholder until the command protocol lands.
#include "device/orvane_firewire_network_encoder.h"

std::string OrvaneFirewireNetworkEncoder::processCommand(std::string) {
  throw StringException("commands are not yet available");
}
