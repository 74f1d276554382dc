// Settings: the one way in which option values and configuration-file lines reach the encoder.
#include <cstdlib>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::setOption(std::string name, std::string value) {
  if (name == "portnumber") {
    // The field keeps the rejected number: the caller ends the process anyway.
    portNumber = std::atoi(value.c_str());
    if (portNumber < 1 || portNumber > 65535) throw StringException("Port must be from 1-65535");
  } else if (name == "channelchangemethod") {
    channelChangeMethod = value;
  } else if (name == "channelchangedelay") {
    channelChangeDelay = std::atoi(value.c_str());
    if (channelChangeDelay < 0) throw StringException("channelchangedelay must not be negative");
  } else if (name == "poweroffdelay") {
    powerOffDelay = std::atoi(value.c_str());
  } else if (name == "directoryprefixmap") {
    parseDirectoryPrefixMap(value);
  } else if (name == "device") {
    deviceSelector = value;
  } else if (name == "configfile") {
    readConfigFile(value);
  } else if (name == "simulateddevice") {
    // One virtual cable box per occurrence, appended to the device list.
    std::string error;
    if (!AVS::AddSimulatedDevice(deviceController, value, &error)) throw StringException(error);
  }
  // Any other name (the command-line actions among them) is not a setting: ignored.
}

void trimR(std::string& text, char ch) {
  while (!text.empty() && text.back() == ch) text.pop_back();
}
