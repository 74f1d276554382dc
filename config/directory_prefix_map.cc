// The directory prefix map: turns the media server's file names into local paths.
#include <algorithm>
#include <iostream>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

// Value syntax: prefix|replacement[,prefix|replacement]...[,]; nothing is trimmed or escaped.
void OrvaneFirewireNetworkEncoder::parseDirectoryPrefixMap(const std::string& value) {
  size_t start = 0;
  while (start < value.size()) {
    const size_t bar = value.find_first_of("|,", start);
    if (bar == std::string::npos || value[bar] == ',')
      throw StringException(value + " is malformed, expected '|'!");
    size_t end = value.find_first_of("|,", bar + 1);
    if (end == std::string::npos)
      end = value.size();
    else if (value[end] == '|')
      throw StringException(value + " is malformed, expected ','!");
    // Stored at once: the entries before a fault stay in the map.
    directoryPrefixMap[value.substr(start, bar - start)] = value.substr(bar + 1, end - bar - 1);
    start = end + 1;
  }
}

std::string OrvaneFirewireNetworkEncoder::mapFileName(std::string name) const {
  std::string result = name;
  // Ascending order visits the shortest of the prefixes that match a name first.
  for (const auto& [prefix, replacement] : directoryPrefixMap) {
    if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      result = replacement + name.substr(prefix.size());
      break;
    }
  }
  std::replace(result.begin(), result.end(), '\\', '/');
  std::cout << "Mapped file name '" + name + "' to '" + result + "'\n" << std::flush;
  return result;
}
