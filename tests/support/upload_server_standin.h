// The media server's upload port, as it behaves, for tests: WRITEOPEN, WRITE, SIZE, CLOSE and
// QUIT on a loopback port, the grants a test gives, and the faults a real server shows (refused
// opens, connections dropped in the middle of a WRITE, a server that stops reading).
//
// Lines end in LF (a CR before it is dropped); bytes are ISO-8859-1 and kept as they come. Files
// live in memory, written at the absolute offsets WRITE gives, never truncated by WRITEOPEN. Like
// the real server it answers nothing to WRITE, drops a connection that WRITEs with no file open,
// and waits for the rest of a short WRITE before it drops the connection; the body's bytes that
// did arrive are written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class UploadServerStandIn {
 public:
  // Listens on 127.0.0.1, on a free port. `shortWriteWait`: how long the body of a WRITE may
  // stay incomplete before the connection is dropped. `receiveBuffer` > 0 fixes the connections'
  // SO_RCVBUF, so that a stall holds up the peer after that much instead of after the many
  // megabytes that loopback's autotuning allows.
  explicit UploadServerStandIn(
      std::chrono::milliseconds shortWriteWait = std::chrono::milliseconds(2000),
      int receiveBuffer = 0);
  ~UploadServerStandIn();
  UploadServerStandIn(const UploadServerStandIn&) = delete;
  UploadServerStandIn& operator=(const UploadServerStandIn&) = delete;

  uint16_t port() const { return port_; }

  // What a START, BUFFER, SWITCH or BUFFER_SWITCH does: `path` may be opened with `id`.
  void grant(const std::string& path, uint32_t id);
  // Takes every grant of `path` back; connections that have it open keep writing.
  void revoke(const std::string& path);

  // Faults. The next `count` WRITEOPENs are answered NON_MEDIA whatever the grants say.
  void refuseNextOpens(int count);
  // The connection that receives the next `bytes` bytes (lines and bodies alike) is dropped
  // right after them; what came before the cut is served.
  void dropAfterBytes(uint64_t bytes);
  // Reads nothing from any connection for `duration` (from now); 0 ends a stall at once.
  void stall(std::chrono::milliseconds duration);
  bool stalled() const;

  // The file's bytes as written so far (empty when there is none).
  std::string file(const std::string& path) const;
  bool hasFile(const std::string& path) const;
  // Every line served, in order, across connections: "connect", "WRITEOPEN <path> <id> -> OK",
  // "WRITE <offset> <length>", "SIZE", "CLOSE", "QUIT", "drop" (the server dropped it), "closed"
  // (the peer closed), and unknown lines as they came.
  std::vector<std::string> events() const;
  // Waits until `done` says yes, asking again whenever the server's state changes (and every
  // 10 ms); `done` may use the accessors above. False after `timeout`.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

 private:
  struct Connection;
  void serve();
  void readFrom(Connection& connection);
  // Both with mutex_ held; false when the connection must go.
  bool consume(Connection& connection, const char* bytes, size_t size);
  bool serveLine(Connection& connection, const std::string& line);
  void reply(Connection& connection, const std::string& line);
  void wake();

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  const std::chrono::milliseconds shortWriteWait_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<uint32_t, std::string> grants_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> events_;
  int refuseOpens_ = 0;
  uint64_t dropAfter_ = 0;  // 0: no drop armed
  std::chrono::steady_clock::time_point stallUntil_{};
  std::thread thread_;
};

}  // namespace testing_support
