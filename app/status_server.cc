// The status page over HTTP, with libmicrohttpd.
#include "app/status_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "app/status_render.h"

namespace app {

namespace {

// Opens a listening socket, hands it to libmicrohttpd and answers requests on the library's thread
// from the last published snapshot. A request goes from answer() to respond(), which checks the
// method, then to render(), which picks the form, and ends in queue(). publish() and render() meet
// at snapshot_ under mutex_, held just to move or copy the pointer, so a publisher does not wait
// for rendering. The JSON and the metrics are kept until the snapshot changes, while the page is
// built for each request.
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kPageType[] = "text/html; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";

// A listening socket on `address` and `port`, or what kept it from being one.
platform::Result<int> listenOn(const std::string& address, uint16_t port) {
  // Both pointers view the same zeroed bytes, which are large enough for either family; the one
  // whose parse succeeds decides the family and length passed to bind().
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return platform::Status::failure("not an IPv4 or IPv6 address");
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::Status::failure(std::strerror(errno));
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    // The text is taken before close(), which may itself change errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return platform::Status::failure(error);
  }
  return fd;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type, const char* allow = nullptr) {
  // The library sends the body after this function has returned, when the caller's string may be
  // gone, so it has to take a copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // This drops only the reference held here; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct StatusRequests {
  // Answered as soon as the request line and headers are in: a body is never waited for.
  static MHD_Result answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t*, void**) {
    return respond(*static_cast<StatusServer*>(self), connection, url, method);
  }
  static MHD_Result respond(StatusServer& server, MHD_Connection* connection, const char* url,
                            const char* method);
};

platform::Result<std::unique_ptr<StatusServer>> StatusServer::open(const std::string& address,
                                                                   uint16_t port, LogLines logLines,
                                                                   Limits limits) {
  const std::string what =
      "Cannot listen for the status page on " + address + " port " + std::to_string(port) + ": ";
  platform::Result<int> listener = listenOn(address, port);
  if (!listener.ok()) return platform::Status::failure(what + listener.message());
  std::unique_ptr<StatusServer> server(new StatusServer);
  server->listener_ = listener.value();
  server->logLines_ = std::move(logLines);
  // The port is read back from the socket because port 0 lets the system choose one; if that
  // fails, port_ stays 0.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
    server->port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The handler may run before this call returns, so logLines_ is set beforehand. The port
  // argument is 0 because the socket is already bound. The options are variadic and unchecked: the
  // connection limit and timeout are read as unsigned and the memory limit as size_t, so the field
  // types in Limits must match.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &StatusRequests::answer,
      server.get(), MHD_OPTION_LISTEN_SOCKET, server->listener_, MHD_OPTION_CONNECTION_LIMIT,
      limits.connections, MHD_OPTION_CONNECTION_TIMEOUT, limits.timeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    ::close(server->listener_);
    server->listener_ = -1;
    return platform::Status::failure(what + "the HTTP server did not start");
  }
  return server;
}

StatusServer::~StatusServer() {
  // Stopping the daemon waits for its thread, so no request is still using the members when they
  // are destroyed.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (listener_ >= 0) ::close(listener_);
}

void StatusServer::publish(std::shared_ptr<const StatusSnapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = std::move(snapshot);
}

bool StatusServer::render(const std::string& path, std::string& body, const char*& type) {
  if (path != "/" && path != "/status.json" && path != "/metrics") return false;
  std::shared_ptr<const StatusSnapshot> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = snapshot_;
  }
  // Until the first publish() a default snapshot is served, with no boxes and an uptime of 0,
  // rather than an error.
  if (!snapshot) snapshot = std::make_shared<const StatusSnapshot>();
  if (path == "/") {  // the log lines change between snapshots: rendered every time
    type = kPageType;
    body = renderPage(*snapshot, logLines_ ? logLines_() : std::vector<std::string>());
    return true;
  }
  std::lock_guard<std::mutex> lock(renderMutex_);
  // Comparing pointers is enough: rendered_ keeps its snapshot alive, so a newer one cannot reuse
  // that address.
  if (snapshot != rendered_) {
    rendered_ = snapshot;
    jsonReady_ = metricsReady_ = false;
  }
  if (path == "/status.json") {
    // The flag is set after rendering, so if that throws, the next request tries again.
    if (!jsonReady_) json_ = renderJson(*snapshot);
    jsonReady_ = true;
    type = kJsonType;
    body = json_;
  } else {
    if (!metricsReady_) metrics_ = renderMetrics(*snapshot);
    metricsReady_ = true;
    type = kMetricsType;
    body = metrics_;
  }
  return true;
}

MHD_Result StatusRequests::respond(StatusServer& server, MHD_Connection* connection,
                                   const char* url, const char* method) {
  const std::string verb = method;
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
    return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are served.\n",
                 kTextType, "GET, HEAD");
  std::string body;
  const char* type = kTextType;
  if (!server.render(url, body, type))
    return queue(connection, MHD_HTTP_NOT_FOUND, "Not found: try /, /status.json or /metrics.\n",
                 kTextType);
  // HEAD takes this path too: the library leaves out the body but sends the headers a GET would
  // get.
  return queue(connection, MHD_HTTP_OK, body, type);
}

}  // namespace app
