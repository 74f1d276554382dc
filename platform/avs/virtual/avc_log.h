// The virtual box's event log: one line per event, written and flushed at once, so that a test
// or a curious user can follow what the box was asked. Thread-safe.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vbox {

class AvcLog {
 public:
  // Opens `path` for append; null (and *error set to the system's reason) when it cannot.
  static std::shared_ptr<AvcLog> open(const std::string& path, std::string* error);
  ~AvcLog();
  AvcLog(const AvcLog&) = delete;
  AvcLog& operator=(const AvcLog&) = delete;

  // Appends `line` and a line feed, and flushes.
  void write(const std::string& line);

 private:
  explicit AvcLog(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace vbox
