/*
 * Points a virtual box at a log file through its option string, and returns that file's growth by
 * remembering how many bytes it had already read.
 */
#include "tests/support/box_log.h"

#include "tests/support/process.h"

namespace testing_support {

std::string BoxLog::boxOptions(const std::string& name, const std::string& extra) const {
  return "name=" + name + ",avclog=" + path_ + (extra.empty() ? "" : "," + extra);
}

std::string BoxLog::fresh() {
  const std::string all = readFile(path_);
  if (all.size() < seen_) return all;  // a new log in the same place
  std::string part = all.substr(seen_);
  seen_ = all.size();
  return part;
}

}  // namespace testing_support
