// The settings that options and configuration-file lines set, one name at a time.
#include "config/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace config {

namespace {

// The entries of a comma-separated list, blanks around each dropped, empty entries skipped.
std::vector<std::string> selectorList(const std::string& value) {
  std::vector<std::string> entries;
  size_t start = 0;
  // Ends because the last entry sets end to the size, which moves start one past it. A trailing
  // comma costs one more round that adds nothing.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const size_t first = value.find_first_not_of(" \t", start);
    // The search for a non-blank may run past this entry. In " a , ,b" the second entry finds its
    // own comma at 5, equal to end, and is skipped; npos at the end of the text fails the test as
    // well.
    if (first < end) {
      // first < end guarantees that end is at least 1, so the subtraction cannot wrap, and that a
      // non-blank is found at or after first.
      const size_t last = value.find_last_not_of(" \t", end - 1);
      entries.push_back(value.substr(first, last + 1 - first));
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

// Names are matched exactly, case included. Range-checked numbers are stored before the check, so
// a throw leaves the rejected number behind; settings limited to fixed words are checked first and
// keep their old value. Repeating a name replaces the value, except for directoryprefixmap,
// recordingdirectory and encodername, which accumulate.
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
  } else if (name == "channelchangecommand") {
    settings.channelChangeCommand = value;
  } else if (name == "channelchangetimeout") {
    settings.channelChangeTimeoutMs = std::atoi(value.c_str());
    // Text without digits reads as 0 and is rejected here, while "5s" passes as 5.
    if (settings.channelChangeTimeoutMs <= 0)
      throw ConfigError("channelchangetimeout must be positive");
  } else if (name == "channelchangedelay") {
    settings.channelChangeDelayMs = std::atoi(value.c_str());
    // Zero is allowed, so text without digits is accepted as no delay.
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
  } else if (name == "streamcheck") {
    settings.streamCheckMs = std::atoi(value.c_str());
    if (settings.streamCheckMs < 0) throw ConfigError("streamcheck must not be negative");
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
  } else if (name == "probereport") {
    settings.probeReport = value;
  } else if (name == "discovery") {
    if (value != "on" && value != "off") throw ConfigError("discovery must be on or off");
    settings.discovery = value == "on";
  } else if (name == "discoveryport") {
    settings.discoveryPort = std::atoi(value.c_str());
    if (settings.discoveryPort < 1 || settings.discoveryPort > 65535)
      throw ConfigError("discoveryport must be from 1-65535");
  } else if (name == "discoveryname") {
    settings.discoveryName = value;
  } else if (name == "encoders") {
    // Replaces the whole list, so a later empty value brings back the default of offering every
    // suitable box.
    settings.encoders = selectorList(value);
  } else if (name == "encodername") {
    const size_t bar = value.find('|');
    // Both sides must be non-empty. The split is at the first bar and trims nothing: "0|Den|TV"
    // gives selector "0" and name "Den|TV".
    if (bar == std::string::npos || bar == 0 || bar + 1 == value.size())
      throw ConfigError("encodername must be <device>|<name>");
    settings.encoderNames.push_back({value.substr(0, bar), value.substr(bar + 1)});
  } else if (name == "commandversion") {
    if (value != "auto" && value != "2.1" && value != "3.0")
      throw ConfigError("commandversion must be auto, 2.1 or 3.0");
    // The check above leaves three possible texts, so the last arm can only mean 3.0.
    settings.commandVersion = value == "auto"  ? Settings::CommandVersion::kAuto
                              : value == "2.1" ? Settings::CommandVersion::kVersion2
                                               : Settings::CommandVersion::kVersion3;
  } else if (name == "upload") {
    if (value != "on" && value != "off") throw ConfigError("upload must be on or off");
    settings.upload = value == "on";
  } else if (name == "mediaserverport") {
    settings.mediaServerPort = std::atoi(value.c_str());
    if (settings.mediaServerPort < 1 || settings.mediaServerPort > 65535)
      throw ConfigError("mediaserverport must be from 1-65535");
  } else if (name == "uploadqueue") {
    // At least one packet; at most what a box's upload may sensibly hold back (a minute and
    // more of stream).
    settings.uploadQueueBytes = std::atoll(value.c_str());
    // Both bounds are themselves accepted. The value is read and compared in 64 bits, so a number
    // too large for 32 bits is still judged by its real size.
    if (settings.uploadQueueBytes < 188 || settings.uploadQueueBytes > (int64_t{1} << 30))
      throw ConfigError("uploadqueue must be from 188 to 1073741824 bytes");
  } else if (name == "statusport") {
    settings.statusPort = std::atoi(value.c_str());
    // Unlike the other ports, 0 passes: it turns the status page off.
    if (settings.statusPort < 0 || settings.statusPort > 65535)
      throw ConfigError("statusport must be from 0-65535");
  } else if (name == "statusaddress") {
    // Checked here, not when the page starts: a page that cannot start is only said, so a
    // mistyped address would otherwise go unnoticed.
    unsigned char address[16];
    // Only the result 1 means a valid literal, so a host name such as "localhost" is refused. The
    // 16 bytes fit the larger IPv6 form; they are not used further, as the setting keeps the text.
    if (inet_pton(AF_INET, value.c_str(), address) != 1 &&
        inet_pton(AF_INET6, value.c_str(), address) != 1)
      throw ConfigError("statusaddress must be an IPv4 or IPv6 address");
    settings.statusAddress = value;
  } else {
    // Nothing has been stored at this point, so the caller can still treat the name as something
    // else.
    return false;
  }
  return true;
}

// Stops at the first other character: trimming spaces from "a \t" changes nothing, since the tab
// shields the space before it.
void trimR(std::string& text, char ch) {
  while (!text.empty() && text.back() == ch) text.pop_back();
}

}  // namespace config
