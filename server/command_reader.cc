/*
 * Cuts tokens out of one command line with a cursor, position_, that the calls share, so fields
 * must be asked for in the order they stand. The line is held by reference and has to outlive the
 * reader.
 */
#include "server/command_reader.h"

#include "config/settings.h"

namespace server {

namespace {
// White space between tokens; a command line never holds CR or LF.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
}  // namespace

void CommandReader::skipWhiteSpace() {
  while (position_ < line_.size() && isWhiteSpace(line_[position_])) ++position_;
}

std::string CommandReader::wordField() {
  skipWhiteSpace();
  const size_t start = position_;
  while (position_ < line_.size() && !isWhiteSpace(line_[position_])) ++position_;
  return line_.substr(start, position_ - start);
}

std::string CommandReader::barField() {
  skipWhiteSpace();
  const size_t bar = line_.find('|', position_);
  const size_t end = bar == std::string::npos ? line_.size() : bar;
  std::string field = line_.substr(position_, end - position_);
  // Past the bar, so the next call starts on the following field; without a bar the field took the
  // whole rest. "a b |c" gives "a b" and leaves the cursor on c.
  position_ = bar == std::string::npos ? line_.size() : bar + 1;
  config::trimR(field, ' ');
  return field;
}

std::string CommandReader::rest() {
  skipWhiteSpace();
  size_t end = line_.size();
  while (end > position_ && isWhiteSpace(line_[end - 1])) --end;
  std::string text = line_.substr(position_, end - position_);
  position_ = line_.size();
  return text;
}

std::string CommandReader::afterLastBar() {
  const size_t bar = line_.rfind('|');
  if (bar == std::string::npos) {
    position_ = line_.size();
    return {};
  }
  position_ = bar + 1;
  return rest();
}

}  // namespace server
