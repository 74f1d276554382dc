/*
 * Plays the media server's side of two exchanges over loopback and records what it would make of
 * the answers. In discovery, one request goes out and each datagram that arrives before the
 * deadline is kept raw, then parsed into an encoder if the server would take it. In the properties
 * exchange, a count line says how many lines to read; these are sorted into groups by ID, and
 * whatever follows is collected separately after QUIT.
 */
#include "tests/support/media_server_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace testing_support {

namespace {

constexpr size_t kServerReceiveSize = 32;  // what the server's receive buffer holds

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A descriptor closed with its scope.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Reads one line as the server does: up to LF, a CR before it dropped. False when the peer
// closed or fell silent for the read time-out first; `raw` gets every byte read.
bool readLine(int fd, std::string& line, std::string& raw) {
  line.clear();
  char c;
  // Taking one byte at a time leaves everything after the line feed in the socket, for the next
  // line or for the trailing bytes.
  while (recv(fd, &c, 1, 0) == 1) {
    raw += c;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
  }
  return false;
}

bool isDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // At most nine digits, so the largest count, 999999999, fits an int when atoi converts it.
  return text.size() < 10;
}

}  // namespace

std::vector<uint8_t> serverDiscoveryRequest() {
  std::vector<uint8_t> request(32, 0);
  request[0] = 'S';
  request[1] = 'T';
  request[2] = 'N';
  request[3] = 4;
  request[4] = 1;
  request[5] = 0;
  return request;
}

bool serverAcceptsVersion(int8_t major, int8_t minor, int8_t build) {
  // The fields are compared as signed bytes: 4.0.9 and 5.0.0 pass, 4.1.1 does not, and a major
  // byte of 200 reads as -56 and is refused.
  if (major != 4) return major > 4;
  if (minor != 1) return minor < 1;
  return build <= 0;
}

bool parseDiscoveryReply(const std::vector<uint8_t>& datagram, DiscoveredEncoder& encoder) {
  if (datagram.size() < 9) return false;
  // The server's buffer: the first 32 bytes as received, zeros after them.
  uint8_t buffer[kServerReceiveSize + 256] = {};
  const size_t received = std::min(datagram.size(), kServerReceiveSize);
  std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(received), buffer);
  if (buffer[0] != 'S' || buffer[1] != 'T' || buffer[2] != 'N') return false;
  encoder.major = static_cast<int8_t>(buffer[3]);
  encoder.minor = static_cast<int8_t>(buffer[4]);
  encoder.build = static_cast<int8_t>(buffer[5]);
  // A refusal here leaves the version fields already filled in, so the caller must go by the
  // return value.
  if (!serverAcceptsVersion(encoder.major, encoder.minor, encoder.build)) return false;
  // High byte first: 0x1F then 0x90 gives port 8080.
  encoder.commandPort = static_cast<uint16_t>(buffer[6] << 8 | buffer[7]);
  const size_t length = buffer[8];
  encoder.name.assign(reinterpret_cast<const char*>(buffer + 9), length);
  return true;
}

DiscoveryRun discover(uint16_t port, double timeoutSeconds, const std::vector<uint8_t>& request) {
  DiscoveryRun run;
  Descriptor s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in own = loopback(0);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) std::abort();
  const sockaddr_in to = loopback(port);
  if (sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(request.size()))
    return run;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    // Rounded up, so that a last fraction of a millisecond still waits 1 ms instead of ending the
    // run early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{s.fd, POLLIN, 0};
    // A time-out and an interrupted poll both return to the top, where the deadline alone decides
    // whether to go on.
    if (poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromSize);
    if (n < 0) continue;
    // Kept before parsing, so a refused reply still shows in datagrams though not in encoders.
    run.datagrams.emplace_back(buffer, buffer + n);
    DiscoveredEncoder encoder;
    if (!parseDiscoveryReply(run.datagrams.back(), encoder)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    encoder.sourceAddress = text;
    encoder.sourcePort = ntohs(from.sin_port);
    run.encoders.push_back(encoder);
  }
  return run;
}

// A missing group and a missing key give the same answer; of a repeated key, the first value is
// returned.
std::string PropertiesRun::value(size_t index, const std::string& key) const {
  if (index >= groups.size()) return "<absent>";
  for (const auto& [k, v] : groups[index].second)
    if (k == key) return v;
  return "<absent>";
}

PropertiesRun readProperties(int port) {
  PropertiesRun run;
  Descriptor s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(static_cast<uint16_t>(port));
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return run;
  run.connected = true;
  const int on = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{15, 0};
  // The limit applies to each recv, not to the whole exchange.
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "PROPERTIES\r\n";
  if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return run;

  std::string line;
  if (!readLine(s.fd, line, run.bytes) || !isDecimal(line)) return run;
  run.countRead = true;
  run.count = std::atoi(line.c_str());
  for (int i = 0; i < run.count && readLine(s.fd, line, run.bytes); ++i) {
    run.lines.push_back(line);
    // The first 13 characters are skipped whatever they are, and the ID runs from there to the
    // next slash. If "7/name=a/b" follows them, the ID is "7", the key "name" and the value "a/b".
    // A shorter line finds no slash, so substr is never asked to start past the end.
    const size_t slash = line.find('/', 13);
    if (slash == std::string::npos) {
      // A line with neither sign is passed over but still uses up one of the counted lines.
      if (line.find('=') == std::string::npos) continue;
      run.aborted = true;  // the lines still unread are left to the trailing bytes
      break;
    }
    const std::string id = line.substr(13, slash - 13);
    const std::string rest = line.substr(slash + 1);
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) continue;
    auto group = run.groups.begin();
    while (group != run.groups.end() && group->first != id) ++group;
    // A new ID goes at the end, keeping first-seen order; a known one adds to its group even when
    // other IDs came between.
    if (group == run.groups.end()) group = run.groups.insert(group, {id, {}});
    group->second.push_back({rest.substr(0, equals), rest.substr(equals + 1)});
  }

  const std::string quit = "QUIT\r\n";
  static_cast<void>(send(s.fd, quit.data(), quit.size(), MSG_NOSIGNAL));
  timeval brief{2, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char buffer[512];
  ssize_t n;
  while ((n = recv(s.fd, buffer, sizeof buffer, 0)) > 0) run.trailing.append(buffer, n);
  // A reset counts as closed too, since a peer that closes with unread data, such as QUIT, may
  // send one. A time-out leaves closed false.
  run.closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return run;
}

}  // namespace testing_support
