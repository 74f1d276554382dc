// The command server: listens for the media server, answers the first command line of each
// connection and closes it (version 2) or every line until the peer closes it (version 3), and
// ends a recording whose media server has fallen silent. Each box has its own command table
// (so its own queue) and command time-out: the version-2 commands go to the box the server was
// made with, the version-3 forms to the box their source name names. A peer
// cannot lock the media server out: a connection that has not completed a line within the line
// time-out is closed, and when the open connections reach their cap the oldest idle one is
// closed to admit the new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/directory_prefix_map.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/tcp.h"
#include "recording/recorder.h"
#include "recording/upload.h"
#include "server/command_table.h"
#include "server/connection.h"
#include "server/version3_command.h"

namespace server {

// Where the server listens, and what it grants each peer.
struct ServerLimits {
  // An IPv4 or IPv6 literal; empty: every IPv4 address.
  std::string listenAddress;
  // How long a connection may take to complete its line.
  loop::Duration lineTimeout = std::chrono::milliseconds(15000);
  // Open connections at most (at least 1).
  size_t maxConnections = 4096;
};

// The connection cap for a descriptor limit (RLIMIT_NOFILE's soft limit): `configured` when
// given (> 0), else kDefaultConnectionCeiling; either way no more than the limit minus
// kDescriptorReserve (the recording, the devices, the listener, the media server's next
// connections), and at least 1.
constexpr size_t kDescriptorReserve = 32;
constexpr size_t kDefaultConnectionCeiling = 4096;
size_t connectionCap(int64_t configured, uint64_t descriptorLimit);

class CommandServer {
 public:
  // How long the media server may stay silent, while recording, before its recording is ended.
  static constexpr std::chrono::seconds kCommandTimeOut{900};

  // Listens on `limits.listenAddress` and `port` and arms the command time-out. Throws
  // StringException ("Unable to create socket", "Failed to set socket address" with what was
  // wrong) when it cannot listen.
  CommandServer(loop::EventLoop& loop, recording::Recorder& recorder,
                const config::DirectoryPrefixMap& prefixMap, uint16_t port,
                ServerLimits limits = {});
  // Closes the listener and every connection.
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // The port actually listened on (the one asked for, or the system's pick for 0).
  uint16_t port() const { return listener_->port(); }
  const ServerLimits& limits() const { return limits_; }

  // Takes on a connection as if the listener had accepted it (closing the oldest idle one first
  // when the cap is reached).
  void adopt(std::unique_ptr<loop::TcpConnection> socket);
  // Executes one command line as a connection does, without logging, and tells `done` its
  // reply, or "Error '<message>'": at once, or later for a command that waits for the box (see
  // CommandTable::execute). A successful command while recording moves the command time-out.
  void reply(const std::string& line, std::function<void(std::string reply)> done);
  // reply() for a command that completes at once (one that does not need the box, or any when
  // the box is free and the channel-change delay 0); throws std::logic_error for one that would
  // wait.
  std::string reply(const std::string& line);
  // The table the version-2 lines go to (the daemon tells it what PROPERTIES answers).
  CommandTable& table() { return defaultBox_->table; }

  // What VERSION answers, asked at each VERSION; without it "2.1". An answer of 3 or more
  // selects the version-3 forms from then on (until a VERSION answers less); before the first
  // VERSION the answer it would give decides.
  void offerVersion(std::function<std::string()> version) { version_ = std::move(version); }
  // Finds the recorder of the box a version-3 source name names (the recorder must outlive the
  // server); throws StringException for a name that names none. Without it every source name
  // is refused.
  using BoxFinder = std::function<recording::Recorder&(const std::string& source)>;
  void findBoxesWith(BoxFinder finder) { findBox_ = std::move(finder); }
  // Version 3: where a START, BUFFER, SWITCH or BUFFER_SWITCH with an upload ID sends its
  // stream (the command connection's peer, at `port`), when `enabled`.
  struct Uploads {
    bool enabled = false;
    uint16_t port = 7818;
    size_t queueBytes = recording::Upload::kDefaultQueueBytes;
    recording::UploadTiming timing;
  };
  void uploadWith(Uploads uploads) { uploads_ = std::move(uploads); }
  // reply() for a line from the peer at `peerAddress` (where its uploads go).
  void replyFrom(const std::string& peerAddress, const std::string& line,
                 std::function<void(std::string reply)> done);
  // Whether the version-3 forms are read now.
  bool version3() const;
  // The command table of `recorder`'s box, made on first use (the server's own recorder's is
  // table()).
  CommandTable& tableFor(recording::Recorder& recorder) { return boxOf(recorder).table; }

  // The connections open, and those of them holding an unfinished line.
  size_t connectionCount() const { return connections_.size(); }
  size_t connectionsWithPendingText() const;
  // The connections closed to admit newer ones, since the server started.
  uint64_t connectionsEvicted() const { return evictedInAll_; }
  // When the command time-out fires next.
  loop::TimePoint commandTimeOutDue() const { return defaultBox_->commandTimeOut.due(); }

  // The command lines received since the server started, by their first word: each word the
  // server knows (countedVerbs()) counts on its own, every other word as "other", so that a
  // peer cannot grow the table.
  static const std::vector<std::string>& countedVerbs();
  const std::map<std::string, uint64_t>& commandCounts() const { return commandCounts_; }
  // The last failure reply ("Error '...'") a command of `recorder`'s box got, and when (the
  // system clock); nothing when none has failed.
  struct Failure {
    std::string reply;
    std::chrono::system_clock::time_point at;
  };
  std::optional<Failure> lastFailure(const recording::Recorder& recorder) const;

 private:
  using ConnectionList = std::list<std::unique_ptr<Connection>>;
  // One box's commands: its table and its command time-out.
  struct Box {
    Box(recording::Recorder& recorder, const config::DirectoryPrefixMap& prefixMap)
        : recorder(recorder), table(recorder, prefixMap) {}
    recording::Recorder& recorder;
    CommandTable table;
    loop::Timer commandTimeOut;
    // Successful commands while recording: a time-out that waited for the box stops the
    // recording only if none has come meanwhile.
    uint64_t commandsWhileRecording = 0;
    std::optional<Failure> lastFailure;
  };

  Box& boxOf(recording::Recorder& recorder);
  std::vector<Box*> allBoxes();
  // Runs `line` on `box`'s table and tells `done` the reply as reply() does.
  void runOn(Box& box, const std::string& line, std::function<void(std::string reply)> done);
  // The version-3 lines that differ from version 2's: true when `line` was one (and `done` is
  // told its reply).
  bool replyVersion3(const std::string& peer, const std::string& line,
                     std::function<void(std::string reply)>& done);
  // Tells `done` the reply or the failure, moving the command time-outs on success; a failure
  // is noted as `box`'s last.
  void told(Box& box, std::string answer, std::exception_ptr failure,
            const std::function<void(std::string reply)>& done);
  // A version-3 recording command with an upload ID, run in `box`'s queue.
  void runUpload(Box& box, const std::string& peer, const Version3Command& command,
                 std::function<void(std::string reply)> done);
  // A version-3 TUNE, AUTOTUNE or AUTOSCAN, run in `box`'s queue: it retunes a recording, and
  // tunes a box that records nothing (a channel scan), answering OK once the box has settled.
  void runTune(Box& box, const Version3Command& command,
               std::function<void(std::string reply)> done);
  std::string versionAnswer();

  void close(Connection& connection);
  bool evictOldestIdle();
  void reportEvictions();
  void commandTimeOut(Box& box);
  void armCommandTimeOut(Box& box);

  loop::EventLoop& loop_;
  const config::DirectoryPrefixMap& prefixMap_;
  std::unique_ptr<Box> defaultBox_;
  std::unordered_map<recording::Recorder*, std::unique_ptr<Box>> otherBoxes_;
  std::function<std::string()> version_;
  BoxFinder findBox_;
  Uploads uploads_;
  std::optional<bool> version3Latched_;
  std::map<std::string, uint64_t> commandCounts_;
  ServerLimits limits_;
  ConnectionList connections_;  // oldest first
  std::unordered_map<Connection*, ConnectionList::iterator> where_;
  std::unique_ptr<loop::TcpListener> listener_;
  // The limit's log line comes once a second at most, with the count of evictions since the
  // last one; a timer reports those that came after it.
  uint64_t evictedInAll_ = 0;
  uint64_t evictedUnreported_ = 0;
  std::optional<loop::TimePoint> lastReport_;
  loop::Timer reportLater_;
};

}  // namespace server
