/*
 * Appends event lines to a file that closes when the last shared owner lets go.
 */
#include "platform/avs/virtual/avc_log.h"

#include <cerrno>
#include <cstring>

namespace vbox {

std::shared_ptr<AvcLog> AvcLog::open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (!file) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<AvcLog>(new AvcLog(file));
}

AvcLog::~AvcLog() { std::fclose(file_); }

void AvcLog::write(const std::string& line) {
  // Keeps a line and its line feed together when several threads write.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace vbox
