// Placeholder until settings land.
#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::setOption(std::string, std::string) {
  throw StringException("settings are not yet available");
}
void OrvaneFirewireNetworkEncoder::readConfigFile(const std::string&) {
  throw StringException("configuration files are not yet available");
}
void trimR(std::string& text, char ch) {
  while (!text.empty() && text.back() == ch) text.pop_back();
}
