/*
 * Takes command lines from TCP connections on the event loop and answers them through callbacks,
 * so a command may finish after the call that began it has returned. A line goes from its
 * Connection to replyFrom, which offers it to replyVersion3 and otherwise runs it on the default
 * box's table. Uploads and tunes wait in the box's queue and then call the recorder themselves.
 * Outcomes of box commands pass through told, which words errors, remembers the last one and moves
 * the time-outs of recording boxes. A time-out that fires stops the recording unless a command
 * succeeded meanwhile.
 */
#include "server/command_server.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/loop/log_text.h"
#include "platform/string_exception.h"
#include "recording/recording.h"
#include "server/version3_command.h"

namespace server {

namespace {

// Ten years of 365.25 days: the time-out stays quiet until a command moves it, and goes quiet
// again once it has fired.
constexpr std::chrono::seconds kQuietInterval{315576000};
constexpr std::chrono::seconds kReportInterval{1};

// The start-up errors the daemon has always reported on every address, whatever detail the
// platform adds; with a listening address of its own the detail says what was wrong with it
// (not an address, or not one of this host's).
std::string startUpError(const std::string& platformMessage, const std::string& address) {
  const std::string socketFailure = "Unable to create socket";
  if (platformMessage.compare(0, socketFailure.size(), socketFailure) == 0) return socketFailure;
  if (!address.empty()) return platformMessage;
  return "Failed to set socket address";
}

}  // namespace

size_t connectionCap(int64_t configured, uint64_t descriptorLimit) {
  const uint64_t wanted = configured > 0 ? static_cast<uint64_t>(configured)
                                         : static_cast<uint64_t>(kDefaultConnectionCeiling);
  // Compared before subtracting because the values are unsigned: a limit below the reserve would
  // wrap round to an enormous room. A limit of reserve + 20 leaves 20 connections; one at or below
  // the reserve still leaves 1.
  const uint64_t room = descriptorLimit > kDescriptorReserve + 1
                            ? descriptorLimit - kDescriptorReserve
                            : static_cast<uint64_t>(1);
  return static_cast<size_t>(std::min(wanted, room));
}

CommandServer::CommandServer(loop::EventLoop& loop, recording::Recorder& recorder,
                             const config::DirectoryPrefixMap& prefixMap, uint16_t port,
                             ServerLimits limits)
    : loop_(loop),
      prefixMap_(prefixMap),
      defaultBox_(std::make_unique<Box>(recorder, prefixMap)),
      limits_(std::move(limits)) {
  // With a cap of 0 the loop in adopt would hold even for an empty list, find nothing to evict and
  // turn every peer away.
  limits_.maxConnections = std::max<size_t>(limits_.maxConnections, 1);
  auto listener = loop::TcpListener::open(
      loop, limits_.listenAddress, port,
      [this](std::unique_ptr<loop::TcpConnection> socket) { adopt(std::move(socket)); });
  if (!listener.ok())
    throw StringException(startUpError(listener.message(), limits_.listenAddress));
  listener_ = std::move(listener.value());
  armCommandTimeOut(*defaultBox_);
}

void CommandServer::armCommandTimeOut(Box& box) {
  // The timer keeps a reference to the box, so a box must not move or go before its timer. Boxes
  // live behind unique_ptr, which keeps their address while otherBoxes_ grows.
  box.commandTimeOut = loop_.every(kQuietInterval, [this, &box] { commandTimeOut(box); });
}

std::vector<CommandServer::Box*> CommandServer::allBoxes() {
  std::vector<Box*> boxes = {defaultBox_.get()};
  for (auto& [recorder, other] : otherBoxes_) boxes.push_back(other.get());
  return boxes;
}

CommandServer::Box& CommandServer::boxOf(recording::Recorder& recorder) {
  if (&recorder == &defaultBox_->recorder) return *defaultBox_;
  // Looking up a new recorder inserts a null pointer, filled just below. The default recorder is
  // handled above so that it never gets a second box with a queue and time-out of its own.
  std::unique_ptr<Box>& box = otherBoxes_[&recorder];
  if (!box) {
    box = std::make_unique<Box>(recorder, prefixMap_);
    armCommandTimeOut(*box);
  }
  return *box;
}

// The connections first, while the table and recorder they call are still there.
CommandServer::~CommandServer() {
  reportLater_.cancel();
  listener_.reset();
  // Cleared before connections_, whose elements its iterators point to. A close() that arrives
  // while the connections are being destroyed then finds no entry and does nothing.
  where_.clear();
  connections_.clear();
  otherBoxes_.clear();
}

void CommandServer::adopt(std::unique_ptr<loop::TcpConnection> socket) {
  // The oldest idle peer gives way: an honest media server connects, sends and is gone within
  // milliseconds, so the connection that has waited longest is the likeliest to be a stale or
  // hostile one. If every one is busy, the new one is turned away instead.
  while (connections_.size() >= limits_.maxConnections) {
    if (!evictOldestIdle()) return;  // `socket` closes on its way out
  }
  // std::move is only a cast here: make_unique takes its arguments by reference and the pointer is
  // emptied inside it, so socket->peerAddress() in the capture still reads a live socket. A callee
  // taking the pointer by value would make this depend on evaluation order.
  auto connection = std::make_unique<Connection>(
      std::move(socket),
      [this, peer = socket->peerAddress()](const std::string& line,
                                           std::function<void(std::string)> done) {
        replyFrom(peer, line, std::move(done));
      },
      [this](Connection& done) { close(done); }, [this] { return version3(); });
  Connection& added = *connection;
  connections_.push_back(std::move(connection));
  // Entered before start(), so that a close from then on finds the connection. The stored iterator
  // must survive inserts and erases of other elements.
  where_.emplace(&added, std::prev(connections_.end()));
  added.start(loop_, limits_.lineTimeout);
}

// Called by the connection on itself: once this returns the reference is dangling and the caller
// must not touch its members. A connection no longer in where_ is ignored.
void CommandServer::close(Connection& connection) {
  const auto found = where_.find(&connection);
  if (found == where_.end()) return;
  const ConnectionList::iterator at = found->second;
  where_.erase(found);
  connections_.erase(at);  // destroys it
}

bool CommandServer::evictOldestIdle() {
  // adopt appends at the end, so the list is in order of arrival and the first connection that is
  // not busy is the oldest one.
  const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                   [](const auto& connection) { return !connection->busy(); });
  if (oldest == connections_.end()) return false;
  where_.erase(oldest->get());
  connections_.erase(oldest);
  ++evictedInAll_;
  ++evictedUnreported_;
  const loop::TimePoint now = loop_.now();
  // Keeps a flood of evictions from flooding the log. With evictions at 0 s, 0.2 s and 0.5 s, the
  // first is reported at once, the second sets a timer for 0.8 s later, and the third is only
  // counted; the report at 1 s says 2.
  if (!lastReport_ || now - *lastReport_ >= kReportInterval) {
    reportEvictions();
  } else if (!reportLater_.pending()) {
    reportLater_ = loop_.after(*lastReport_ + kReportInterval - now, [this] { reportEvictions(); });
  }
  return true;
}

void CommandServer::reportEvictions() {
  reportLater_.cancel();
  if (evictedUnreported_ == 0) return;
  std::cerr << "Connection limit of " << limits_.maxConnections
            << " reached: closing the oldest idle connection (" << evictedUnreported_
            << (evictedUnreported_ == 1 ? " connection" : " connections")
            << " closed since the last report)" << std::endl;
  evictedUnreported_ = 0;
  lastReport_ = loop_.now();
}

void CommandServer::reply(const std::string& line, std::function<void(std::string reply)> done) {
  // The empty peer address keeps replyVersion3 from choosing an upload, since there is no host to
  // send one to.
  replyFrom(std::string(), line, std::move(done));
}

const std::vector<std::string>& CommandServer::countedVerbs() {
  // "other" must stay last: replyFrom leaves the last entry out of its search and counts unknown
  // words under it, which also keeps peers from adding keys to commandCounts_.
  static const std::vector<std::string> verbs{
      "NOOP",  "VERSION",  "PROPERTIES", "GET_SIZE",     "GET_FILE_SIZE",
      "START", "BUFFER",   "STOP",       "SWITCH",       "BUFFER_SWITCH",
      "TUNE",  "AUTOTUNE", "AUTOSCAN",   "AUTOINFOSCAN", "other"};
  return verbs;
}

std::optional<CommandServer::Failure> CommandServer::lastFailure(
    const recording::Recorder& recorder) const {
  if (&recorder == &defaultBox_->recorder) return defaultBox_->lastFailure;
  const auto found = otherBoxes_.find(const_cast<recording::Recorder*>(&recorder));
  if (found == otherBoxes_.end()) return std::nullopt;
  return found->second->lastFailure;
}

void CommandServer::replyFrom(const std::string& peerAddress, const std::string& line,
                              std::function<void(std::string reply)> done) {
  const std::string word = line.substr(0, line.find(' '));
  const std::vector<std::string>& verbs = countedVerbs();
  const bool known = std::find(verbs.begin(), verbs.end() - 1, word) != verbs.end() - 1;
  ++commandCounts_[known ? word : verbs.back()];
  // done goes by reference and is moved from only when replyVersion3 returns true, so it is still
  // usable on the next line.
  if (replyVersion3(peerAddress, line, done)) return;
  runOn(*defaultBox_, line, std::move(done));
}

void CommandServer::told(Box& box, std::string answer, std::exception_ptr failure,
                         const std::function<void(std::string reply)>& done) {
  // A failure is answered as, say, Error 'fileName blank' and kept for lastFailure(). It moves no
  // time-out, so a server whose commands all fail does not keep a recording alive.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      const std::string reply = std::string("Error '") + error.what() + "'";
      box.lastFailure = Failure{reply, std::chrono::system_clock::now()};
      done(reply);
    }
    return;
  }
  // Any successful command while recording shows that the media server is still there, for
  // every box it records on.
  const auto moveTimeOut = [](Box& each) {
    if (!each.recorder.current()) return;
    // commandTimeOut compares this count to see whether a command succeeded while its stop was
    // waiting.
    ++each.commandsWhileRecording;
    each.commandTimeOut.restart(kCommandTimeOut);
  };
  moveTimeOut(*defaultBox_);
  for (auto& [recorder, other] : otherBoxes_) moveTimeOut(*other);
  done(std::move(answer));
}

void CommandServer::runOn(Box& box, const std::string& line,
                          std::function<void(std::string reply)> done) {
  box.table.execute(
      line, [this, &box, done = std::move(done)](std::string answer, std::exception_ptr failure) {
        told(box, std::move(answer), failure, done);
      });
}

// Needs command.uploadId to be set, which replyVersion3 checks, and takes any word but START and
// BUFFER as a switch. Peer and command are captured by value because the queued step may run after
// the caller's strings are gone.
void CommandServer::runUpload(Box& box, const std::string& peer, const Version3Command& command,
                              std::function<void(std::string reply)> done) {
  box.table.queueForBox([this, &box, peer, command,
                         done = std::move(done)](BoxQueue::Finished finished) {
    // The reply first, then the box's next command.
    const auto reply = [this, &box, done, finished](std::exception_ptr failure) {
      told(box, failure ? std::string() : std::string("OK"), failure, done);
      finished();
    };
    try {
      const bool starts = command.word == "START" || command.word == "BUFFER";
      if (command.fileName.empty()) throw StringException("fileName blank");
      // START keeps -1, BUFFER takes the size from the command, and a switch takes over the size
      // of the running recording.
      int64_t ringSize = -1;
      recording::Recording* current = box.recorder.current();
      if (starts) {
        if (command.word == "BUFFER") {
          ringSize = command.ringSize;
          if (ringSize <= 0)
            throw StringException("circularBufferSize " + std::to_string(ringSize) + " invalid");
        }
      } else {
        if (!current) {
          // Goes out as an answer, not a failure, so lastFailure stays as it was. finished() is
          // still due, or the box's next command would not get its turn.
          told(box, "Not recording", nullptr, done);
          finished();
          return;
        }
        ringSize = current->circularBufferSize();
      }
      std::cout << command.word << " uploads '" << loop::printable(command.fileName) << "' to "
                << loop::printable(peer) << " port " << uploads_.port << '\n';
      auto upload = std::make_unique<recording::Upload>(
          recording::UploadEndpoint{peer, uploads_.port}, command.fileName, *command.uploadId,
          ringSize, uploads_.queueBytes, uploads_.timing);
      if (starts)
        box.recorder.start(command.channel, -1, std::move(upload), reply);
      else
        box.recorder.switchTo(command.channel, std::move(upload), reply);
    } catch (...) {
      // Turns what was thrown above into the error reply and also releases the box through
      // finished().
      reply(std::current_exception());
    }
  });
}

void CommandServer::runTune(Box& box, const Version3Command& command,
                            std::function<void(std::string reply)> done) {
  box.table.queueForBox([this, &box, command, done = std::move(done)](BoxQueue::Finished finished) {
    const auto reply = [this, &box, done, finished](std::exception_ptr failure) {
      told(box, failure ? std::string() : std::string("OK"), failure, done);
      finished();
    };
    // Checked inside the queued step, so the error keeps its place behind the box's earlier
    // commands.
    if (command.channel.empty()) {
      reply(std::make_exception_ptr(StringException("Invalid channel: ")));
      return;
    }
    box.recorder.tune(command.channel, reply);
  });
}

std::string CommandServer::versionAnswer() { return version_ ? version_() : std::string("2.1"); }

bool CommandServer::version3() const {
  // Once VERSION has been answered, lines are read by the version that was told, even if version_
  // would now say otherwise. Until then it is asked each time; atoi takes the leading digits, so
  // "3.0" counts as 3 and "2.1" as 2.
  if (version3Latched_) return *version3Latched_;
  return version_ && std::atoi(version_().c_str()) >= 3;
}

bool CommandServer::replyVersion3(const std::string& peer, const std::string& line,
                                  std::function<void(std::string reply)>& done) {
  const std::string word = line.substr(0, line.find(' '));
  if (word == "VERSION") {
    const std::string answer = versionAnswer();
    version3Latched_ = std::atoi(answer.c_str()) >= 3;
    // Run as a NOOP so that it moves the time-outs like other successful commands; the NOOP's own
    // reply is dropped for the version latched above.
    runOn(*defaultBox_, "NOOP", [done = std::move(done), answer](std::string) { done(answer); });
    return true;
  }
  if (!version3()) return false;
  if (word == "GET_FILE_SIZE") {
    // No source name: the box recording that file answers, else the file system does. An
    // upload is known by the name exactly as the command gave it.
    const std::string given = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    // Uploads are compared before the prefix map is applied, because their names are paths on the
    // peer and not local ones.
    for (Box* each : allBoxes()) {
      const recording::Recording* current = each->recorder.current();
      if (!current) continue;
      // A file a switch has just left still counts while its rest goes out.
      for (const recording::Upload* upload : {current->upload(), current->retiringUpload()}) {
        if (upload && upload->fileName() == given) {
          told(*each, std::to_string(upload->bytesHandedOver()), nullptr, done);
          return true;
        }
      }
    }
    const std::string name =
        prefixMap_.map(line.size() > word.size() ? line.substr(word.size() + 1) : std::string());
    // The default box is left out: returning false below sends the line to it anyway.
    for (auto& [recorder, other] : otherBoxes_) {
      const recording::Recording* current = recorder->current();
      if (current && current->fileName() == name) {
        runOn(*other, line, std::move(done));
        return true;
      }
    }
    return false;
  }
  if (!namesBox(word)) return false;
  Version3Command command;
  Box* box = nullptr;
  try {
    command = readVersion3(line);
    if (!findBox_) throw StringException("No box is named '" + command.source + "'");
    box = &boxOf(findBox_(command.source));
  } catch (const std::exception& error) {
    // No box is known yet, so the error bypasses told and is not kept as any box's last failure.
    done(std::string("Error '") + error.what() + "'");
    return true;
  }
  // If one of these is missing, the command goes on to the box's own table as boxLine.
  if (command.uploadId && uploads_.enabled && !peer.empty() && !command.fileName.empty()) {
    runUpload(*box, peer, command, std::move(done));
    return true;
  }
  if (word == "AUTOINFOSCAN") {
    // Nothing to tell of a channel: the media server reads an empty line as nothing found.
    done(std::string());
    return true;
  }
  if (word == "TUNE" || word == "AUTOTUNE" || word == "AUTOSCAN") {
    runTune(*box, command, std::move(done));
    return true;
  }
  runOn(*box, command.boxLine, std::move(done));
  return true;
}

std::string CommandServer::reply(const std::string& line) {
  // Shared with the callback because a command that has to wait outlives this call: the throw
  // below does not withdraw it, and its late answer must still have somewhere to go.
  auto answer = std::make_shared<std::optional<std::string>>();
  reply(line, [answer](std::string text) { *answer = std::move(text); });
  if (!*answer) throw std::logic_error("The command waits for the box: " + line);
  return std::move(**answer);
}

size_t CommandServer::connectionsWithPendingText() const {
  size_t count = 0;
  for (const auto& connection : connections_) count += connection->hasPendingText() ? 1 : 0;
  return count;
}

void CommandServer::commandTimeOut(Box& box) {
  // A command that holds the box (a channel change settling) is not cut short: the stop waits
  // behind it, and is dropped if that command, or any other, succeeded meanwhile.
  const uint64_t seen = box.commandsWhileRecording;
  // If the count was 7 when the timer fired and a waiting command succeeds, it is 8 here and the
  // recording goes on. current() is asked again because the recording may have ended by then.
  box.table.whenBoxFree([&box, seen] {
    if (box.commandsWhileRecording == seen && box.recorder.current()) box.recorder.stop();
  });
}

}  // namespace server
