// The command table: one text line in, one reply text out (the transport adds the line end).
// It knows nothing of sockets, so that tests, the fuzzer and the server drive it alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "config/directory_prefix_map.h"
#include "recording/recorder.h"

namespace server {

class CommandTable {
 public:
  // The recordings go through `recorder`; the media server's file names through `prefixMap`.
  // Both must outlive the table.
  CommandTable(recording::Recorder& recorder, const config::DirectoryPrefixMap& prefixMap)
      : recorder_(recorder), prefixMap_(prefixMap) {}

  // Executes one command line (without its line end) and returns the reply. A failure throws,
  // its message becoming the "Error '<message>'" reply. The words that start or move a
  // recording, and each file name mapped, are logged to standard output (not flushed: the
  // server flushes once per command).
  //
  // Every file name (START, BUFFER, SWITCH, BUFFER_SWITCH, GET_FILE_SIZE) goes through the
  // prefix map, then through the recorder's FileAccess (an unrestricted one when it has none):
  // a name it refuses is answered with its message before the box or the file system is
  // touched, capture files are opened through it, and other files are sized through it.
  std::string execute(const std::string& line);

  // Makes PROPERTIES answer what `reply` returns, asked at each PROPERTIES: the media server's
  // only reply of several lines, joined by CR LF (the transport ends the last as any other).
  // Without it PROPERTIES is an unknown command.
  void offerProperties(std::function<std::string()> reply) { properties_ = std::move(reply); }

 private:
  std::string mapFileName(const std::string& name) const;
  const recording::FileAccess& files() const;
  // Throws FileAccess's message when `name` may not be used.
  void requireAllowed(const std::string& name) const;
  // Throws when a ring of `ringSize` bytes would not fit in the space free for `name`.
  void requireRoom(const std::string& name, int64_t ringSize) const;
  // GET_FILE_SIZE of the mapped `name`.
  std::string fileSize(const std::string& name) const;

  recording::Recorder& recorder_;
  const config::DirectoryPrefixMap& prefixMap_;
  std::function<std::string()> properties_;
};

}  // namespace server
