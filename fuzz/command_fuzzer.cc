// Fuzzes the command server: connections, the framing of their blocks into lines, and every
// command. The input is a script of steps, each a two-byte header and a block:
//   byte 0: bits 0-1 connection slot (0-3); bit 2 the peer closes its side after the block;
//           bit 3 a fresh connection takes the slot first; bit 4 the clock moves 1000 s on
//           afterwards (the command time-out and the power-off fall due);
//           bit 5 the block is sent 300 times in a row (long lines).
//   byte 1: the block's length; that many bytes follow (fewer at the end of the input).
// Blocks reach the daemon through real sockets served by its event loop. Files go to a private
// temporary directory: names cannot leave it (no '.' or '/' is let through, and each input runs
// inside that directory, where the unmapped names of SWITCH land).
//
// Checked: every connection gets at most one reply line, ending in CR LF; once all peers have
// gone no connection, and so no unfinished text, is kept.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/daemon.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/tcp.h"
#include "tests/support/virtual_clock.h"

namespace {

constexpr int kSlots = 4;

struct World {
  std::string dir;
  int dirDescriptor = -1;
  testing_support::VirtualClock clock;
  app::Daemon* daemon = nullptr;
};

// Works inside the temporary directory for the length of one input, so that unmapped names land
// there, and gives the fuzzer its own working directory back afterwards.
class InsideDirectory {
 public:
  explicit InsideDirectory(int dir) : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || fchdir(dir) != 0) std::abort();
  }
  ~InsideDirectory() {
    if (fchdir(previous_) != 0) std::abort();
    ::close(previous_);
  }

 private:
  int previous_;
};

World& world() {
  static World* instance = [] {
    auto* w = new World;
    char pattern[] = "/tmp/orvane-command-fuzzer-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    w->dir = pattern;
    w->dirDescriptor = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->dirDescriptor < 0) std::abort();
    std::atexit([] { std::filesystem::remove_all(world().dir); });
    // Replies and logs are not what is being looked at; keep them off the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    w->daemon = new app::Daemon(w->clock, app::Daemon::Bus::kVirtualOnly);
    if (!avs::addVirtualBox(w->daemon->devices(), "name=Box").ok()) std::abort();
    config::Settings& settings = w->daemon->settings();
    config::applySetting(settings, "channelchangedelay", "0");
    config::applySetting(settings, "poweroffdelay", "1000");
    config::applySetting(settings, "directoryprefixmap", "|" + w->dir + "/");
    settings.portNumber = 0;  // a port of the system's choosing, never used
    w->daemon->listen();
    return w;
  }();
  return *instance;
}

// The peer's end of one connection, and what it has received.
struct Peer {
  int descriptor = -1;
  std::string received;

  void open(app::Daemon& daemon) {
    close();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    descriptor = pair[0];
    daemon.server()->adopt(std::make_unique<loop::TcpConnection>(daemon.loop(), pair[1]));
  }
  loop::EventLoop* loop = nullptr;
  void send(const std::string& bytes) {
    if (descriptor < 0) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) return;  // the daemon has closed its end
        drain();
        loop->runUntilIdle();
        continue;
      }
      sent += static_cast<size_t>(n);
    }
  }
  void drain() {
    if (descriptor < 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(descriptor, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<size_t>(n));
  }
  void close() {
    if (descriptor < 0) return;
    drain();
    ::close(descriptor);
    descriptor = -1;
    // At most one line, and a whole one.
    const size_t end = received.find("\r\n");
    if (!received.empty() && end != received.size() - 2) std::abort();
    received.clear();
  }
};

// No '.' (so no "..") and no '/' (so no absolute or nested names) reach the daemon.
std::string confined(const uint8_t* bytes, size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  for (char& c : text)
    if (c == '.' || c == '/') c = '_';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  InsideDirectory inside(w.dirDescriptor);
  app::Daemon& daemon = *w.daemon;
  loop::EventLoop& loop = daemon.loop();
  Peer peers[kSlots];
  for (Peer& peer : peers) {
    peer.loop = &loop;
    peer.open(daemon);
  }
  loop.runUntilIdle();

  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    std::string block = confined(data + at + 2, length);
    at += 2 + length;
    Peer& peer = peers[control & 3];
    if (control & 8) peer.open(daemon);
    if (control & 32) {
      std::string repeated;
      for (int i = 0; i < 300; ++i) repeated += block;
      block = std::move(repeated);
    }
    peer.send(block);
    loop.runUntilIdle();
    if (control & 4) {
      shutdown(peer.descriptor, SHUT_WR);
      loop.runUntilIdle();
    }
    peer.drain();
    if (control & 16) w.clock.advanceBy(loop, std::chrono::seconds(1000));
  }

  for (Peer& peer : peers) peer.close();
  loop.runUntilIdle();
  // Connections whose peers have gone, and with them their unfinished text, must be gone too.
  const server::CommandServer& server = *daemon.server();
  if (server.connectionCount() != 0 || server.connectionsWithPendingText() != 0) std::abort();

  // Start the next input from rest: no recording, no pending power-off, no files.
  daemon.recorder().stop();
  daemon.recorder().powerOff().cancel();
  for (const auto& entry : std::filesystem::directory_iterator(w.dir))
    std::filesystem::remove_all(entry.path());
  return 0;
}
