// The one failure of configuration: a rejected setting, option or file.
#pragma once

#include <stdexcept>
#include <string>

namespace config {

// what() is the message the user sees ("Caught exception <message>").
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace config
