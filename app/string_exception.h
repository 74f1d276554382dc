// The system's one exception type: a message text, returned by what().
#pragma once

#include <exception>
#include <string>

class StringException : public std::exception {
 public:
  explicit StringException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
