#include "server/line_framing.h"

#include <algorithm>

LineFramer::Step LineFramer::next(std::string& line) {
  if (cursor_ >= length_) return Step::kDone;
  const char* start = bytes_ + cursor_;
  const char* end = bytes_ + length_;
  const char* lineEnd = std::find_if(start, end, [](char c) { return c == '\r' || c == '\n'; });
  pending_.append(start, lineEnd);
  if (pending_.size() > kMaxLineLength) return Step::kTooLong;
  if (lineEnd == end) {
    cursor_ = length_;
    return Step::kDone;
  }
  const char* after = lineEnd + 1;
  while (after < end && (*after == '\r' || *after == '\n' || *after == ' ')) ++after;
  cursor_ = static_cast<size_t>(after - bytes_);
  line = std::move(pending_);
  pending_.clear();
  return Step::kLine;
}
