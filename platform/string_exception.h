// The daemon's one exception type: a failure whose message is the text the user sees (a
// command's "Error '<message>'" reply, or "Caught exception <message>" at start-up).
#pragma once

#include <stdexcept>
#include <string>

class StringException : public std::runtime_error {
 public:
  explicit StringException(const std::string& message) : std::runtime_error(message) {}
};
