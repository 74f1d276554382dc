// The directory prefix map: turns the media server's file names into local paths.
#pragma once

#include <map>
#include <string>

namespace config {

class DirectoryPrefixMap {
 public:
  // Adds the entries of a `directoryprefixmap` value: prefix|replacement[,prefix|replacement]...
  // [,]; nothing is trimmed or escaped. Entries before a fault stay. Throws ConfigError
  // ("<value> is malformed, expected '|'!" or "... expected ','!").
  void add(const std::string& value);
  // The name with the shortest matching prefix replaced (byte order), and every backslash
  // turned into a slash. Pure: logging the mapping is the caller's.
  std::string map(const std::string& name) const;
  bool empty() const { return entries_.empty(); }
  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;  // prefix -> replacement, byte order
};

}  // namespace config
