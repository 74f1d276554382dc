// Reads the tokens of one command line from left to right: the command word, bar fields (up to
// the next '|'), word fields (up to the next white space) and the file names that end a line
// (the rest of it, spaces and all). A token for which the line has run out is empty.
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
  // The rest of the line, without its leading and trailing white space: a file name that ends
  // the line (GET_FILE_SIZE), which may hold spaces.
  std::string rest();
  // The text after the line's last '|', without its leading and trailing white space; empty
  // when the line has no '|'. Reads the whole line. The name that ends a SWITCH line: it may
  // hold spaces, and whatever fields come between it and those read are passed over.
  std::string afterLastBar();

 private:
  void skipWhiteSpace();

  const std::string& line_;
  size_t position_ = 0;
};

}  // namespace server
