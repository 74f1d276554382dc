/*
 * Cuts a byte stream into lines at line feeds and hands them, prefixed and escaped, to a callback.
 * Successive add() calls gather a line in line_, show() sends and clears it, and finish() flushes
 * what is left and reports the dropped count.
 */
#include "tuner/output_log.h"

#include "platform/loop/log_text.h"

namespace tuner {

OutputLog::OutputLog(std::string prefix, std::function<void(const std::string& line)> write)
    : prefix_(std::move(prefix)), write_(std::move(write)) {}

void OutputLog::add(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shownLines_ >= kMaxLines) {  // no room left: everything is counted, nothing kept
      dropped_ += bytes.size();
      return;
    }
    const size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    // Cannot wrap, since line_ never grows past kMaxLineBytes: with 150 bytes held, a 100-byte
    // part adds 50 and counts 50.
    const size_t room = kMaxLineBytes - line_.size();
    line_.append(part.substr(0, room));
    if (part.size() > room) dropped_ += part.size() - room;
    if (end == std::string_view::npos) return;
    if (!line_.empty()) show();  // empty lines are passed over
    bytes.remove_prefix(end + 1);
  }
}

void OutputLog::finish() {
  if (finished_) return;
  finished_ = true;
  if (!line_.empty() && shownLines_ < kMaxLines) show();
  if (dropped_ > 0) write_(prefix_ + std::to_string(dropped_) + " more bytes of output dropped");
}

void OutputLog::show() {
  write_(prefix_ + loop::printable(line_));
  line_.clear();
  ++shownLines_;
}

}  // namespace tuner
