// Fuzzes the command server: connections, the framing of their blocks into lines, and every
// command. The input is a script of steps, each a two-byte header and a block:
//   byte 0: bits 0-1 connection slot (0-3); bit 2 the peer closes its side after the block;
//           bit 3 a fresh connection takes the slot first; bit 4 the clock moves 1000 s on
//           afterwards (the command time-out and the power-off fall due);
//           bit 5 the block is sent 300 times in a row (long lines).
//   byte 1: the block's length; that many bytes follow (fewer at the end of the input).
// Blocks reach the encoder through real sockets served by the run loop. Files go to a private
// temporary directory: names cannot leave it (no '.' or '/' is let through, and each input runs
// inside that directory, where the unmapped names of SWITCH land).
//
// Checked: every connection gets at most one reply line, ending in CR LF; once all peers have
// gone no unfinished text is kept.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "platform/runloop/run_loop_testing.h"
#include "recording/recording.h"

namespace {

constexpr int kSlots = 4;

struct World {
  std::string dir;
  int dirDescriptor = -1;
  OrvaneFirewireNetworkEncoder* encoder = nullptr;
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
    runloop_testing::UseVirtualClock();
    w->encoder = new OrvaneFirewireNetworkEncoder();
    std::string error;
    if (!AVS::AddSimulatedDevice(w->encoder->deviceController, "name=Box", &error)) std::abort();
    w->encoder->setOption("channelchangedelay", "0");
    w->encoder->setOption("poweroffdelay", "1000");
    w->encoder->setOption("directoryprefixmap", "|" + w->dir + "/");
    CFRunLoopTimerContext context{0, w->encoder, nullptr, nullptr, nullptr};
    w->encoder->commandTimeOutTimer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 315576000.0,
                             315576000.0, 0, 0, commandTimeOutRunLoopTimerCallBack, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), w->encoder->commandTimeOutTimer,
                      kCFRunLoopCommonModes);
    return w;
  }();
  return *instance;
}

// The peer's end of one connection, and what it has received.
struct Peer {
  int descriptor = -1;
  std::string received;

  void open(OrvaneFirewireNetworkEncoder& encoder) {
    close();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) std::abort();
    descriptor = pair[0];
    encoder.socketCallBack(nullptr, kCFSocketAcceptCallBack, nullptr, &pair[1]);
  }
  void send(const std::string& bytes) {
    if (descriptor < 0) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) return;  // the encoder has closed its end
        drain();
        runloop_testing::RunUntilIdle();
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

// No '.' (so no "..") and no '/' (so no absolute or nested names) reach the encoder.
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
  OrvaneFirewireNetworkEncoder& encoder = *w.encoder;
  Peer peers[kSlots];
  for (Peer& peer : peers) peer.open(encoder);
  runloop_testing::RunUntilIdle();

  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    std::string block = confined(data + at + 2, length);
    at += 2 + length;
    Peer& peer = peers[control & 3];
    if (control & 8) peer.open(encoder);
    if (control & 32) {
      std::string repeated;
      for (int i = 0; i < 300; ++i) repeated += block;
      block = std::move(repeated);
    }
    peer.send(block);
    runloop_testing::RunUntilIdle();
    if (control & 4) {
      shutdown(peer.descriptor, SHUT_WR);
      runloop_testing::RunUntilIdle();
    }
    peer.drain();
    if (control & 16) runloop_testing::AdvanceBy(1000);
  }

  for (Peer& peer : peers) peer.close();
  runloop_testing::RunUntilIdle();
  if (!encoder.pendingInput.empty()) std::abort();  // text of connections that have gone

  // Start the next input from rest: no recording, no pending power-off, no files.
  if (encoder.currentRecording) encoder.stopRecording(encoder.currentRecording);
  encoder.cancelPowerOff();
  for (const auto& entry : std::filesystem::directory_iterator(w.dir))
    std::filesystem::remove_all(entry.path());
  return 0;
}
