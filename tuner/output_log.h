// What a channel-change program writes, as it may go to the log: escaped, so that the program
// can neither begin a log line of its own nor send the terminal a control sequence, and limited,
// so that a flood of output cannot flood the log (the rest is counted, not shown).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tuner {

class OutputLog {
 public:
  static constexpr size_t kMaxLines = 5;        // lines shown at most
  static constexpr size_t kMaxLineBytes = 200;  // bytes of one line shown at most

  // Each line shown goes to `write` as `prefix` and the escaped line, without its line end.
  OutputLog(std::string prefix, std::function<void(const std::string& line)> write);
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Takes the next bytes of output. A line is shown once its line feed has come; the bytes of a
  // line beyond kMaxLineBytes, and everything after kMaxLines lines, are dropped and counted.
  // Empty lines are passed over.
  void add(std::string_view bytes);
  // The output has ended: shows an unfinished last line (when there is room for it), then, when
  // anything was dropped, one line "<prefix>N more bytes of output dropped". Once only.
  void finish();

  size_t droppedBytes() const { return dropped_; }

 private:
  void show();

  std::string prefix_;
  std::function<void(const std::string&)> write_;
  std::string line_;  // the shown part of the line being read
  size_t shownLines_ = 0;
  size_t dropped_ = 0;
  bool finished_ = false;
};

}  // namespace tuner
