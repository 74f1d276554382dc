// The command server: listens for the media server on every IPv4 address, answers the first
// command line of each connection and closes it, and ends a recording whose media server has
// fallen silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/directory_prefix_map.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/tcp.h"
#include "recording/recorder.h"
#include "server/command_table.h"
#include "server/connection.h"

namespace server {

class CommandServer {
 public:
  // How long the media server may stay silent, while recording, before its recording is ended.
  static constexpr std::chrono::seconds kCommandTimeOut{900};

  // Listens on `port` and arms the command time-out. Throws StringException ("Unable to create
  // socket", "Failed to set socket address") when it cannot listen.
  CommandServer(loop::EventLoop& loop, recording::Recorder& recorder,
                const config::DirectoryPrefixMap& prefixMap, uint16_t port);
  // Closes the listener and every connection.
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // The port actually listened on (the one asked for, or the system's pick for 0).
  uint16_t port() const { return listener_->port(); }

  // Takes on a connection as if the listener had accepted it.
  void adopt(std::unique_ptr<loop::TcpConnection> socket);
  // Executes one command line as a connection does, without logging: its reply, or
  // "Error '<message>'". A successful command while recording moves the command time-out.
  std::string reply(const std::string& line);

  // The connections open, and those of them holding an unfinished line.
  size_t connectionCount() const { return connections_.size(); }
  size_t connectionsWithPendingText() const;
  // When the command time-out fires next.
  loop::TimePoint commandTimeOutDue() const { return commandTimeOut_.due(); }

 private:
  void commandTimeOut();

  recording::Recorder& recorder_;
  CommandTable table_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  std::unique_ptr<loop::TcpListener> listener_;
  loop::Timer commandTimeOut_;
};

}  // namespace server
