// The event log of a virtual cable box, read by tests as it grows: what the encoder sent.
#pragma once

#include <string>

namespace testing_support {

class BoxLog {
 public:
  // The log lives in `path` (in a TempDir of the test's).
  explicit BoxLog(std::string path) : path_(std::move(path)) {}
  // The simulateddevice value of a box named `name` that logs here, plus `extra` options.
  std::string boxOptions(const std::string& name, const std::string& extra = "") const;
  // The lines written since the previous call (or since the start), each ending in a line feed.
  std::string fresh();

 private:
  std::string path_;
  size_t seen_ = 0;
};

}  // namespace testing_support
