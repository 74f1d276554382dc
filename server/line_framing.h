// Cuts command lines out of the blocks of bytes that arrive on one connection. A line ends at the
// first CR or LF; the CRs, LFs and spaces that follow a line end are skipped. Bytes after the last
// line end wait, as the pending text, for the rest of their line in a later block.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace server {

class LineFramer {
 public:
  // The longest line (without its line end) a peer may send; a longer one is not a command.
  static constexpr size_t kMaxLineLength = 64 * 1024;

  enum class Step {
    kLine,     // a complete line was cut out
    kDone,     // the block is used up; an unfinished line is pending
    kTooLong,  // the line being received has grown past kMaxLineLength
  };

  // Starts on the next block (which must outlive the calls to next() that read it).
  void feed(std::span<const char> block) {
    block_ = block;
    cursor_ = 0;
  }
  // Cuts out the next line of the block into `line`, or says why there is none.
  Step next(std::string& line);
  // The bytes of the block that next() has not read yet.
  std::span<const char> rest() const { return block_.subspan(cursor_); }
  // The unfinished line after the last kDone.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  std::span<const char> block_;
  size_t cursor_ = 0;
};

}  // namespace server
