/*
 * Resumes at the cursor on each call and joins text held over from earlier blocks to the bytes up
 * to the next line end.
 */
#include "server/line_framing.h"

#include <algorithm>

namespace server {

LineFramer::Step LineFramer::next(std::string& line) {
  if (cursor_ >= block_.size()) return Step::kDone;
  const char* start = block_.data() + cursor_;
  const char* end = block_.data() + block_.size();
  const char* lineEnd = std::find_if(start, end, [](char c) { return c == '\r' || c == '\n'; });
  pending_.append(start, lineEnd);
  // Tested before the line end, so 65537 bytes are refused even if complete.
  if (pending_.size() > kMaxLineLength) return Step::kTooLong;
  if (lineEnd == end) {
    cursor_ = block_.size();
    return Step::kDone;
  }
  const char* after = lineEnd + 1;
  while (after < end && (*after == '\r' || *after == '\n' || *after == ' ')) ++after;
  cursor_ = static_cast<size_t>(after - block_.data());
  line = std::move(pending_);
  pending_.clear();
  return Step::kLine;
}

}  // namespace server
