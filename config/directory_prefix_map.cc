// Placeholder until the prefix map lands.
#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::parseDirectoryPrefixMap(const std::string&) {
  throw StringException("directoryprefixmap is not yet available");
}
std::string OrvaneFirewireNetworkEncoder::mapFileName(std::string name) const { return name; }
