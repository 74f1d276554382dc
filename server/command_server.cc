#include "server/command_server.h"

#include <exception>
#include <iostream>

#include "platform/string_exception.h"

namespace server {

namespace {

// Ten years of 365.25 days: the time-out stays quiet until a command moves it, and goes quiet
// again once it has fired.
constexpr std::chrono::seconds kQuietInterval{315576000};

// The start-up errors the daemon has always reported, whatever detail the platform adds.
std::string startUpError(const std::string& platformMessage) {
  const std::string socketFailure = "Unable to create socket";
  if (platformMessage.compare(0, socketFailure.size(), socketFailure) == 0) return socketFailure;
  return "Failed to set socket address";
}

}  // namespace

CommandServer::CommandServer(loop::EventLoop& loop, recording::Recorder& recorder,
                             const config::DirectoryPrefixMap& prefixMap, uint16_t port)
    : recorder_(recorder), table_(recorder, prefixMap) {
  auto listener = loop::TcpListener::open(
      loop, "", port,
      [this](std::unique_ptr<loop::TcpConnection> socket) { adopt(std::move(socket)); });
  if (!listener.ok()) throw StringException(startUpError(listener.message()));
  listener_ = std::move(listener.value());
  commandTimeOut_ = loop.every(kQuietInterval, [this] { commandTimeOut(); });
}

CommandServer::~CommandServer() = default;

void CommandServer::adopt(std::unique_ptr<loop::TcpConnection> socket) {
  auto connection = std::make_unique<Connection>(
      std::move(socket), [this](const std::string& line) { return reply(line); },
      [this](Connection& done) { connections_.erase(&done); });
  Connection& added = *connection;
  connections_.emplace(&added, std::move(connection));
  added.start();
}

std::string CommandServer::reply(const std::string& line) {
  try {
    std::string answer = table_.execute(line);
    // Any successful command while recording shows that the media server is still there.
    if (recorder_.current()) commandTimeOut_.restart(kCommandTimeOut);
    return answer;
  } catch (const std::exception& failure) {
    return std::string("Error '") + failure.what() + "'";
  }
}

size_t CommandServer::connectionsWithPendingText() const {
  size_t count = 0;
  for (const auto& entry : connections_) count += entry.second->hasPendingText() ? 1 : 0;
  return count;
}

void CommandServer::commandTimeOut() {
  if (recorder_.current()) recorder_.stop();
}

}  // namespace server
