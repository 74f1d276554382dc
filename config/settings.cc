// The settings that options and configuration-file lines set, one name at a time.
#include "config/settings.h"

#include <cstdlib>
#include <string>

namespace config {

bool applySetting(Settings& settings, const std::string& name, const std::string& value) {
  // Numbers are read as atoi reads them: leading blanks and a sign, then digits up to the first
  // other character; no digits at all is 0.
  if (name == "portnumber") {
    // The rejected number is kept: the process ends on the failure anyway.
    settings.portNumber = std::atoi(value.c_str());
    if (settings.portNumber < 1 || settings.portNumber > 65535)
      throw ConfigError("Port must be from 1-65535");
  } else if (name == "channelchangemethod") {
    settings.channelChangeMethod = value;
  } else if (name == "channelchangedelay") {
    settings.channelChangeDelayMs = std::atoi(value.c_str());
    if (settings.channelChangeDelayMs < 0)
      throw ConfigError("channelchangedelay must not be negative");
  } else if (name == "poweroffdelay") {
    settings.powerOffDelayMs = std::atoi(value.c_str());
  } else if (name == "directoryprefixmap") {
    settings.prefixMap.add(value);
  } else if (name == "device") {
    settings.deviceSelector = value;
  } else if (name == "recordingdirectory") {
    if (value.empty()) throw ConfigError("recordingdirectory must name a directory");
    settings.recordingDirectories.push_back(value);
  } else if (name == "listenaddress") {
    settings.listenAddress = value;
  } else if (name == "linetimeout") {
    settings.lineTimeoutMs = std::atoi(value.c_str());
    if (settings.lineTimeoutMs <= 0) throw ConfigError("linetimeout must be positive");
  } else if (name == "maxconnections") {
    settings.maxConnections = std::atoi(value.c_str());
    if (settings.maxConnections < 0) throw ConfigError("maxconnections must not be negative");
  } else if (name == "keygap") {
    settings.keyGapMs = std::atoi(value.c_str());
    if (settings.keyGapMs < 0) throw ConfigError("keygap must not be negative");
  } else if (name == "keyrelease") {
    if (value != "on" && value != "off") throw ConfigError("keyrelease must be on or off");
    settings.keyRelease = value == "on";
  } else if (name == "connection") {
    if (value != "p2p" && value != "broadcast")
      throw ConfigError("connection must be p2p or broadcast");
    settings.broadcastConnection = value == "broadcast";
  } else {
    return false;
  }
  return true;
}

void trimR(std::string& text, char ch) {
  while (!text.empty() && text.back() == ch) text.pop_back();
}

}  // namespace config
