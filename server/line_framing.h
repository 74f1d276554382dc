// Cuts command lines out of the blocks of bytes that arrive on one connection. A line ends at the
// first CR or LF; the CRs, LFs and spaces that follow a line end are skipped. Bytes after the last
// line end wait, as the pending text, for the rest of their line in a later block.
#pragma once

#include <cstddef>
#include <string>

class LineFramer {
 public:
  // The longest line (without its line end) a peer may send; a longer one is not a command.
  static constexpr size_t kMaxLineLength = 64 * 1024;

  enum class Step {
    kLine,     // a complete line was cut out
    kDone,     // the block is used up; an unfinished line is pending
    kTooLong,  // the line being received has grown past kMaxLineLength
  };

  // Frames `length` bytes at `bytes` (which must outlive the framer), continuing the unfinished
  // line `pending` left by the connection's earlier blocks.
  LineFramer(std::string pending, const char* bytes, size_t length)
      : pending_(std::move(pending)), bytes_(bytes), length_(length) {}

  // Cuts out the next line into `line`, or says why there is none.
  Step next(std::string& line);
  // The unfinished line after the last kDone.
  const std::string& pending() const { return pending_; }
  std::string takePending() { return std::move(pending_); }

 private:
  std::string pending_;
  const char* bytes_;
  size_t length_;
  size_t cursor_ = 0;
};
