// Fuzzes the command server: connections (through the real listener or adopted), the framing of
// their blocks into lines, the line time-out and the connection cap, and every command on boxes
// that fail. The input is a script of steps, each a two-byte header and a block:
//   byte 0: bits 0-1 connection slot (0-3); bit 2 the peer closes its side after the block;
//           bit 3 a fresh connection takes the slot first; bit 4 the clock moves 1000 s on
//           afterwards (the line time-out, the command time-out and the power-off fall due);
//           bit 5 the block is sent 300 times in a row (long lines); bit 6 a fresh connection
//           comes over loopback TCP through the daemon's listener rather than a socketpair;
//           bit 7 the step is an action of the fuzzer's, chosen by the block's first byte (see
//           Action), not bytes for a peer.
//   byte 1: the block's length; that many bytes follow (fewer at the end of the input).
// Blocks reach the daemon through real sockets served by its event loop. The daemon admits
// kMaxConnections at most (as many as the slots: a fresh connection evicts the oldest idle one)
// and gives a connection 15 s to complete its line. Files go to a private temporary directory:
// names cannot leave it (no '.' or '/' is let through, and each input runs inside that
// directory, where the unmapped names of SWITCH land). The name "full" in it leads to /dev/full,
// where every write fails.
//
// Checked: every connection gets at most one reply line, ending in CR LF; the daemon never holds
// more than kMaxConnections, nor any connection once the clock has passed the line time-out; the
// sizes GET_FILE_SIZE replies are never more than the file holds; once all peers have gone no
// connection, and so no unfinished text, is kept.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
constexpr size_t kMaxConnections = kSlots;
constexpr auto kLineTimeout = std::chrono::seconds(15);
// The boxes a step may select: a good one, and one for each way a box fails.
constexpr const char* kBoxes[] = {"Box", "Open", "Tune", "Receiver", "Stream"};

// What a step with bit 7 does, by its block's first byte (modulo the count).
enum class Action {
  kProbeSizes,  // ask GET_FILE_SIZE of every file in the directory, check against the file
  kSelectBox,   // the block's second byte picks the box of later commands (kBoxes)
  kTenSeconds,  // the clock moves 10 s: two of them pass the line time-out
  kCount,
};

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
    for (const char* box : {"name=Box", "name=Open,fail=open", "name=Tune,fail=tune",
                            "name=Receiver,fail=receiver", "name=Stream,fail=stream"})
      if (!avs::addVirtualBox(w->daemon->devices(), box).ok()) std::abort();
    config::Settings& settings = w->daemon->settings();
    config::applySetting(settings, "channelchangedelay", "0");
    config::applySetting(settings, "poweroffdelay", "1000");
    config::applySetting(settings, "directoryprefixmap", "|" + w->dir + "/");
    config::applySetting(settings, "maxconnections", std::to_string(kMaxConnections));
    config::applySetting(settings, "linetimeout", std::to_string(kLineTimeout.count() * 1000));
    config::applySetting(settings, "listenaddress", "127.0.0.1");
    settings.portNumber = 0;  // a port of the system's choosing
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
  // Connects to the daemon's listener; the loop accepts it when served next.
  void connectOverLoopback(app::Daemon& daemon) {
    close();
    descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(daemon.server()->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (descriptor < 0 ||
        connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      std::abort();
    if (fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) std::abort();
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

// GET_FILE_SIZE of every file in the directory: a number replied is never more than the file
// holds (the file being written only grows, so its size afterwards bounds the count replied).
void probeSizes(World& w) {
  for (const auto& entry : std::filesystem::directory_iterator(w.dir)) {
    const std::string name = entry.path().filename().string();
    const std::string reply = w.daemon->server()->reply("GET_FILE_SIZE " + name);
    if (reply.empty() || reply.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat status {};
    if (stat(entry.path().c_str(), &status) != 0) continue;  // gone meanwhile
    if (std::strtoll(reply.c_str(), nullptr, 10) > static_cast<long long>(status.st_size))
      std::abort();
  }
}

void act(World& w, const std::string& block) {
  if (block.empty()) return;
  switch (static_cast<Action>(static_cast<uint8_t>(block[0]) % static_cast<int>(Action::kCount))) {
    case Action::kProbeSizes:
      probeSizes(w);
      break;
    case Action::kSelectBox: {
      const size_t pick = block.size() > 1 ? static_cast<uint8_t>(block[1]) : 0;
      w.daemon->settings().deviceSelector = kBoxes[pick % std::size(kBoxes)];
      break;
    }
    case Action::kTenSeconds:
      w.clock.advanceBy(w.daemon->loop(), std::chrono::seconds(10));
      break;
    case Action::kCount:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  InsideDirectory inside(w.dirDescriptor);
  app::Daemon& daemon = *w.daemon;
  loop::EventLoop& loop = daemon.loop();
  daemon.settings().deviceSelector = kBoxes[0];
  // Writes to "full" fail as on a full disk (the recording keeps going, counting what it lost).
  std::filesystem::create_symlink("/dev/full", w.dir + "/full");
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
    if (control & 128) {
      act(w, block);
      loop.runUntilIdle();
      continue;
    }
    Peer& peer = peers[control & 3];
    if (control & 8) {
      if (control & 64)
        peer.connectOverLoopback(daemon);
      else
        peer.open(daemon);
    }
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
    if (daemon.server()->connectionCount() > kMaxConnections) std::abort();
    if (control & 16) {
      w.clock.advanceBy(loop, std::chrono::seconds(1000));
      // Not one of them completed a line within the line time-out.
      if (daemon.server()->connectionCount() != 0) std::abort();
    }
  }

  for (Peer& peer : peers) peer.close();
  loop.runUntilIdle();
  // Connections whose peers have gone, and with them their unfinished text, must be gone too.
  const server::CommandServer& server = *daemon.server();
  if (server.connectionCount() != 0 || server.connectionsWithPendingText() != 0) std::abort();

  // Start the next input from rest: no recording, no pending power-off, no files.
  daemon.recorder().stop();
  daemon.recorder().powerOff().cancel();
  // The timers of evicted and timed-out connections, and the limit's report, are spent too.
  w.clock.advanceBy(loop, std::chrono::seconds(2));
  for (const auto& entry : std::filesystem::directory_iterator(w.dir))
    std::filesystem::remove_all(entry.path());
  return 0;
}
