#include "tuner/output_log.h"

namespace tuner {

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      result += "\\r";
    } else if (byte == '\n') {
      result += "\\n";
    } else if (byte == '\0') {
      result += "\\0";
    } else if (byte == '\\') {
      result += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      result += c;
    } else {
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  return result;
}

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
  write_(prefix_ + escaped(line_));
  line_.clear();
  ++shownLines_;
}

}  // namespace tuner
