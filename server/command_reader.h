// Reads the tokens of one command line from left to right: the command word, bar fields (up to
// the next '|') and word fields (up to the next white space). A token for which the line has run
// out is empty.
#pragma once

#include <string>

namespace server {

class CommandReader {
 public:
  explicit CommandReader(const std::string& line) : line_(line) {}

  // Skips white space, then takes everything up to the next white space. Also the command word.
  std::string wordField();
  // Skips white space, then takes everything up to the next '|' (which is consumed), without
  // its trailing spaces.
  std::string barField();
  // True when a '|' lies ahead in the text not read yet.
  bool barAhead() const;

 private:
  void skipWhiteSpace();

  const std::string& line_;
  size_t position_ = 0;
};

}  // namespace server
