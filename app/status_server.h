// The status page's HTTP server: GET and HEAD of /, /status.json and /metrics, served by
// libmicrohttpd on a thread of its own from the last snapshot the loop's thread published. It
// never calls into the recorder, the tuner or the devices, so a slow or hostile client holds up
// neither the commands nor the capture; each connection is bounded in time and memory, and the
// connections in number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/status_snapshot.h"
#include "platform/result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace app {

class StatusServer {
 public:
  // What the server grants its clients.
  struct Limits {
    unsigned connections = 128;       // open at most; more are refused at once
    unsigned timeoutSeconds = 10;     // an idle or unfinished connection is closed after this
    size_t connectionMemory = 32768;  // per connection: a longer request gets a 4xx answer
  };
  // The last lines of the daemon's output, asked for each page (on the HTTP thread).
  using LogLines = std::function<std::vector<std::string>()>;

  // Listens on `address` (an IPv4 or IPv6 literal) and `port` and starts the thread. Fails with
  // what went wrong ("Cannot listen for the status page on 127.0.0.1 port 8969: Address already
  // in use").
  static platform::Result<std::unique_ptr<StatusServer>> open(const std::string& address,
                                                              uint16_t port, LogLines logLines,
                                                              Limits limits);
  static platform::Result<std::unique_ptr<StatusServer>> open(const std::string& address,
                                                              uint16_t port, LogLines logLines) {
    return open(address, port, std::move(logLines), Limits());
  }
  // Stops the thread and closes every connection.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Makes `snapshot` the one served from now on. Any thread; copies nothing but the pointer.
  void publish(std::shared_ptr<const StatusSnapshot> snapshot);
  uint16_t port() const { return port_; }

 private:
  StatusServer() = default;
  // The body and content type for `path`, rendered from the snapshot (once per snapshot and
  // form); false for a path not served.
  bool render(const std::string& path, std::string& body, const char*& type);
  // libmicrohttpd's request handler, which calls render().
  friend struct StatusRequests;

  MHD_Daemon* daemon_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  LogLines logLines_;
  std::mutex mutex_;
  std::shared_ptr<const StatusSnapshot> snapshot_;  // guarded by mutex_
  // The forms rendered of `rendered_` (HTTP thread only, under renderMutex_).
  std::mutex renderMutex_;
  std::shared_ptr<const StatusSnapshot> rendered_;
  std::string json_, metrics_;
  bool jsonReady_ = false, metricsReady_ = false;
};

}  // namespace app
