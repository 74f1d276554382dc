// The directory prefix map: turns the media server's file names into local paths.
#include "config/directory_prefix_map.h"

#include <algorithm>
#include <string>

#include "config/config_error.h"

namespace config {

void DirectoryPrefixMap::add(const std::string& value) {
  size_t start = 0;
  while (start < value.size()) {
    const size_t bar = value.find_first_of("|,", start);
    if (bar == std::string::npos || value[bar] == ',')
      throw ConfigError(value + " is malformed, expected '|'!");
    size_t end = value.find_first_of("|,", bar + 1);
    if (end == std::string::npos)
      end = value.size();
    else if (value[end] == '|')
      throw ConfigError(value + " is malformed, expected ','!");
    // Stored at once: the entries before a fault stay in the map.
    entries_[value.substr(start, bar - start)] = value.substr(bar + 1, end - bar - 1);
    start = end + 1;
  }
}

std::string DirectoryPrefixMap::map(const std::string& name) const {
  std::string result = name;
  // Ascending order visits the shortest of the prefixes that match a name first.
  for (const auto& [prefix, replacement] : entries_) {
    if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      result = replacement + name.substr(prefix.size());
      break;
    }
  }
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

}  // namespace config
