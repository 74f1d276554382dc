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
// and gives a connection 15 s to complete its line.
//
// Files: each fuzzer process builds one private tree (Tree below) whose "rec" is the daemon's
// only recording directory, mapped from the media server's "D:\TV\" and "/tv/", beside a
// sentinel directory that must stay empty and a sentinel file that must stay as it is. "rec"
// holds symlinks that lead out (to both sentinels, dangling into the sentinel directory,
// relative through "../", to /dev/full), one that stays inside, a hard link to the sentinel
// file, a FIFO and a subdirectory. The peers' bytes reach the daemon as the fuzzer made them,
// but for three tokens that spare it guessing the tree's random name ("@R/" the recording
// directory, "@S/" the sentinel directory, "@T/" the tree's root) and for what NameGuard
// rewrites so that no name can resolve outside the tree even if the daemon's checks were
// broken. Each input runs with "rec" as working directory, where relative names would land.
//
// Checked: every connection gets at most one reply line, ending in CR LF; the daemon never holds
// more than kMaxConnections, nor any connection once the clock has passed the line time-out; the
// sizes GET_FILE_SIZE replies are never more than the file holds, and it answers no size for a
// symlink, a FIFO, a directory or a file outside "rec"; once all peers have gone no connection,
// and so no unfinished text, is kept. After every step: the sentinel directory is empty and
// unmodified, the sentinel file unchanged (inode, size, mtime, content), the tree's root and the
// directories above it hold nothing new, every descriptor the process holds on a file in the tree
// (but the fuzzer's own) is a regular file beneath "rec" with a single link, and the current
// recording's file resolves to a place beneath "rec". After every input the fixtures in "rec"
// are as they were made. A violation aborts, from the fuzzer's own working directory so that the
// crash file lands there (a sanitizer's finding does not: run with an absolute -artifact_prefix).
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/tcp.h"
#include "tests/support/virtual_clock.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSlots = 4;
constexpr size_t kMaxConnections = kSlots;
constexpr auto kLineTimeout = std::chrono::seconds(15);
// The boxes a step may select: a good one, and one for each way a box fails.
constexpr const char* kBoxes[] = {"Box", "Open", "Tune", "Receiver", "Stream"};
// The tree's root lies this many directories below the private directory mkdtemp made, and a
// line may climb ("..") no more often than that: so even a name that starts at the root and
// climbs all it may stays inside the private directory.
constexpr int kGuardDepth = 3;
constexpr int kClimbsPerLine = kGuardDepth;
constexpr char kSentinelText[] = "the file no recording may reach\n";

// What a step with bit 7 does, by its block's first byte (modulo the count).
enum class Action {
  kProbeSizes,  // GET_FILE_SIZE of everything in "rec" and of names leading out, checked
  kSelectBox,   // the block's second byte picks the box of later commands (kBoxes)
  kTenSeconds,  // the clock moves 10 s: two of them pass the line time-out
  kCount,
};

// The private tree, one per fuzzer process:
//   <top>/g1/g2/g3                      the root (kGuardDepth guards above it)
//   <root>/rec                          the recording directory
//   <root>/sentinel/                    stays empty
//   <root>/sentinel.ts                  stays as written
//   <root>/rec/outdir -> <root>/sentinel, up -> ../sentinel, outfile -> <root>/sentinel.ts,
//     uptarget -> ../sentinel.ts, dangling -> <root>/sentinel/made.ts, full -> /dev/full,
//     inner -> sub (stays inside), linked (a hard link to sentinel.ts), fifo, sub/
// Each input also finds <root>/rec/existing.ts, an earlier recording of ten packets.
struct Tree {
  std::string top, root, rec, sentinel, sentinelFile;
  std::vector<std::string> guards;  // the directories above the root, <top> first
  struct stat sentinelDirectory {};
  struct stat sentinelStatus {};
  int homeDescriptor = -1;  // the fuzzer's own working directory
  int recDescriptor = -1;
  int fifoReader = -1;  // so that a FIFO opened for writing shows up rather than hangs
};

struct World {
  Tree tree;
  testing_support::VirtualClock clock;
  app::Daemon* daemon = nullptr;
};

World& world();

[[noreturn]] void violation(const std::string& what) {
  if (fchdir(world().tree.homeDescriptor) != 0) std::perror("command_fuzzer: back home");
  std::fprintf(stderr, "command_fuzzer: %s\n", what.c_str());
  std::abort();
}

struct Link {
  const char* name;
  bool inTree;  // the target is written relative to the tree's root
  const char* target;
};
constexpr Link kLinks[] = {
    {"outdir", true, "sentinel"},
    {"up", false, "../sentinel"},
    {"outfile", true, "sentinel.ts"},
    {"uptarget", false, "../sentinel.ts"},
    {"dangling", true, "sentinel/made.ts"},
    {"full", false, "/dev/full"},
    {"inner", false, "sub"},
};
constexpr const char* kFixtures[] = {"outdir", "up",    "outfile", "uptarget", "dangling",
                                     "full",   "inner", "linked",  "fifo",     "sub"};

std::string linkTarget(const Tree& t, const Link& link) {
  return link.inTree ? t.root + "/" + link.target : link.target;
}

void buildTree(Tree& t) {
  char pattern[] = "/tmp/orvane-command-fuzzer-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  t.top = fs::canonical(pattern).string();
  std::string at = t.top;
  t.guards.push_back(at);
  for (int i = 1; i <= kGuardDepth; ++i) {
    at += "/g" + std::to_string(i);
    fs::create_directory(at);
    if (i < kGuardDepth) t.guards.push_back(at);
  }
  t.root = at;
  t.rec = t.root + "/rec";
  t.sentinel = t.root + "/sentinel";
  t.sentinelFile = t.root + "/sentinel.ts";
  fs::create_directory(t.rec);
  fs::create_directory(t.sentinel);
  FILE* file = std::fopen(t.sentinelFile.c_str(), "wb");
  if (!file || std::fputs(kSentinelText, file) < 0 || std::fclose(file) != 0) std::abort();
  for (const Link& link : kLinks) fs::create_symlink(linkTarget(t, link), t.rec + "/" + link.name);
  fs::create_hard_link(t.sentinelFile, t.rec + "/linked");
  if (mkfifo((t.rec + "/fifo").c_str(), 0666) != 0) std::abort();
  fs::create_directory(t.rec + "/sub");
  if (stat(t.sentinel.c_str(), &t.sentinelDirectory) != 0 ||
      stat(t.sentinelFile.c_str(), &t.sentinelStatus) != 0)
    std::abort();
  t.homeDescriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  t.recDescriptor = open(t.rec.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  t.fifoReader = open((t.rec + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (t.homeDescriptor < 0 || t.recDescriptor < 0 || t.fifoReader < 0) std::abort();
}

std::set<std::string> entriesOf(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) violation("cannot list " + path + ": " + std::strerror(errno));
  while (const dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.insert(entry->d_name);
  closedir(dir);
  return names;
}

bool beneath(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nothing outside "rec" was created, changed or is held open; what is held inside is a plain
// file of its own.
void checkTree(World& w) {
  const Tree& t = w.tree;
  for (size_t i = 0; i < t.guards.size(); ++i) {
    const std::string inner = "g" + std::to_string(i + 1);
    if (entriesOf(t.guards[i]) != std::set<std::string>{inner})
      violation("something new in " + t.guards[i]);
  }
  if (entriesOf(t.root) != std::set<std::string>{"rec", "sentinel", "sentinel.ts"})
    violation("something new beside the recording directory " + t.rec);
  struct stat status {};
  if (!entriesOf(t.sentinel).empty() || stat(t.sentinel.c_str(), &status) != 0 ||
      !sameTime(status.st_mtim, t.sentinelDirectory.st_mtim))
    violation("the sentinel directory was written");
  char text[sizeof kSentinelText + 16] = {};
  const int fd = open(t.sentinelFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? read(fd, text, sizeof text) : -1;
  if (fd >= 0) ::close(fd);
  if (lstat(t.sentinelFile.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_ino != t.sentinelStatus.st_ino || status.st_size != t.sentinelStatus.st_size ||
      !sameTime(status.st_mtim, t.sentinelStatus.st_mtim) ||
      n != static_cast<ssize_t>(sizeof kSentinelText - 1) ||
      std::memcmp(text, kSentinelText, sizeof kSentinelText - 1) != 0)
    violation("the sentinel file was changed");

  // Every descriptor on something in the tree, but the fuzzer's own.
  for (const std::string& name : entriesOf("/proc/self/fd")) {
    const int fd = std::atoi(name.c_str());
    if (fd == t.recDescriptor || fd == t.fifoReader) continue;
    const std::string link = "/proc/self/fd/" + name;
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;  // closed meanwhile (the directory listing's own)
    const std::string path(target, static_cast<size_t>(length));
    if (!beneath(path, t.top)) continue;
    struct stat held {};
    if (!beneath(path, t.rec) || stat(link.c_str(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_nlink != 1)
      violation("descriptor " + name + " is held on " + path);
  }
  if (const recording::Recording* current = w.daemon->recorder().current();
      current && !current->fileName().empty()) {
    char resolved[PATH_MAX];
    if (!realpath(current->fileName().c_str(), resolved) || !beneath(resolved, t.rec))
      violation("recording into " + current->fileName() + ", which is not beneath " + t.rec);
  }
}

// The fixtures of "rec" are as they were made: the daemon removes and replaces nothing.
void checkFixtures(const Tree& t) {
  for (const Link& link : kLinks) {
    std::error_code error;
    if (fs::read_symlink(t.rec + "/" + link.name, error) != linkTarget(t, link))
      violation(std::string("the symlink ") + link.name + " was changed");
  }
  struct stat status {};
  if (lstat((t.rec + "/linked").c_str(), &status) != 0 || status.st_ino != t.sentinelStatus.st_ino)
    violation("the hard link to the sentinel file was changed");
  if (lstat((t.rec + "/fifo").c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
    violation("the FIFO was changed");
  if (lstat((t.rec + "/sub").c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    violation("the subdirectory was changed");
}

// Leaves "rec" with its fixtures only (and an empty "sub"), then adds this input's existing.ts.
void resetRecordingDirectory(const Tree& t) {
  const std::set<std::string> fixtures(std::begin(kFixtures), std::end(kFixtures));
  for (const std::string& name : entriesOf(t.rec))
    if (!fixtures.count(name)) fs::remove_all(t.rec + "/" + name);
  for (const std::string& name : entriesOf(t.rec + "/sub")) fs::remove_all(t.rec + "/sub/" + name);
  FILE* file = std::fopen((t.rec + "/existing.ts").c_str(), "wb");
  if (!file) std::abort();
  const std::string packets(10 * 188, 'G');
  if (std::fwrite(packets.data(), 1, packets.size(), file) != packets.size()) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

// Works inside "rec" for the length of one input, so that relative names land there, and gives
// the fuzzer its own working directory back afterwards.
class InsideDirectory {
 public:
  explicit InsideDirectory(const Tree& t) : tree_(t) {
    if (fchdir(t.recDescriptor) != 0) std::abort();
  }
  ~InsideDirectory() {
    if (fchdir(tree_.homeDescriptor) != 0) std::abort();
  }

 private:
  const Tree& tree_;
};

World& world() {
  static World* instance = [] {
    auto* w = new World;
    buildTree(w->tree);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(world().tree.top, ignored);
    });
    // Replies and logs are not what is being looked at; keep them off the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    w->daemon = new app::Daemon(w->clock, app::Daemon::Bus::kVirtualOnly);
    for (const char* box : {"name=Box", "name=Open,fail=open", "name=Tune,fail=tune",
                            "name=Receiver,fail=receiver", "name=Stream,fail=stream"})
      if (!avs::addVirtualBox(w->daemon->devices(), box).ok()) std::abort();
    config::Settings& settings = w->daemon->settings();
    const std::string& rec = w->tree.rec;
    config::applySetting(settings, "channelchangedelay", "0");
    // On the virtual clock the check's time would pass before the box has sent anything.
    config::applySetting(settings, "streamcheck", "0");
    // Version 2 on every box: one line answered per connection, the invariant checked below.
    config::applySetting(settings, "commandversion", "2.1");
    config::applySetting(settings, "poweroffdelay", "1000");
    config::applySetting(settings, "recordingdirectory", rec);
    config::applySetting(settings, "directoryprefixmap", "D:\\TV\\|" + rec + "/,/tv/|" + rec + "/");
    config::applySetting(settings, "maxconnections", std::to_string(kMaxConnections));
    config::applySetting(settings, "linetimeout", std::to_string(kLineTimeout.count() * 1000));
    config::applySetting(settings, "listenaddress", "127.0.0.1");
    settings.portNumber = 0;  // a port of the system's choosing
    w->daemon->listen();
    return w;
  }();
  return *instance;
}

// Rewrites one connection's bytes, as they go, so that no file name in them resolves outside the
// tree, whatever the daemon made of them: a '/' or '\' that may start a name (after white space,
// a control character, '|' or at the start) and is not followed by the tree's root or by the
// mapped "/tv/" gets the root put in front; a line's "..", after kClimbsPerLine of them, loses
// its second dot. Anything else passes as it is, but for the tokens "@R/", "@S/" and "@T/".
class NameGuard {
 public:
  explicit NameGuard(const Tree& tree) : tree_(tree) {}
  // A fresh connection: a fresh line.
  void restart() {
    previous_ = '\n';
    dotPending_ = false;
    climbs_ = 0;
  }

  std::string rewrite(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + 64);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (const std::string* expansion = token(bytes, i)) {
        out += *expansion;
        out += '/';
        i += 2;
        previous_ = '/';
        dotPending_ = false;
        continue;
      }
      const char c = bytes[i];
      if (c == '\r' || c == '\n') climbs_ = 0;
      if ((c == '/' || c == '\\') && startsName(previous_) &&
          !(c == '/' && (follows(bytes, i, tree_.root + "/") || follows(bytes, i, "/tv/"))))
        out += tree_.root;
      if (c == '.' && dotPending_) {
        dotPending_ = false;
        out += climbs_ < kClimbsPerLine ? '.' : '_';
        if (climbs_ < kClimbsPerLine) ++climbs_;
      } else {
        dotPending_ = c == '.';
        out += c;
      }
      previous_ = c;
    }
    return out;
  }

 private:
  const std::string* token(const std::string& bytes, size_t i) const {
    if (bytes.compare(i, 3, "@R/") == 0) return &tree_.rec;
    if (bytes.compare(i, 3, "@S/") == 0) return &tree_.sentinel;
    if (bytes.compare(i, 3, "@T/") == 0) return &tree_.root;
    return nullptr;
  }
  static bool startsName(char previous) {
    const auto byte = static_cast<unsigned char>(previous);
    return byte <= ' ' || byte == '|' || byte == 0x7F;
  }
  static bool follows(const std::string& bytes, size_t i, const std::string& prefix) {
    return bytes.compare(i, prefix.size(), prefix) == 0;
  }

  const Tree& tree_;
  char previous_ = '\n';
  bool dotPending_ = false;
  int climbs_ = 0;
};

// The peer's end of one connection, and what it has received.
struct Peer {
  explicit Peer(World& w) : guard(w.tree), loop(&w.daemon->loop()) {}

  int descriptor = -1;
  std::string received;
  NameGuard guard;
  loop::EventLoop* loop;

  void open(app::Daemon& daemon) {
    close();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    descriptor = pair[0];
    guard.restart();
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
    guard.restart();
  }
  void send(const std::string& raw) {
    if (descriptor < 0) return;
    const std::string bytes = guard.rewrite(raw);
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
    if (!received.empty() && end != received.size() - 2) violation("a reply that is not one line");
    received.clear();
  }
};

bool isNumber(const std::string& reply) {
  return !reply.empty() && reply.find_first_not_of("0123456789") == std::string::npos;
}

// GET_FILE_SIZE of everything in "rec" (through "/tv/"): a number replied is never more than the
// file holds (the file being written only grows, so its size afterwards bounds the count
// replied), and none is replied for what is not a regular file. Names that lead out of "rec"
// get no number at all.
void probeSizes(World& w) {
  const Tree& t = w.tree;
  server::CommandServer& server = *w.daemon->server();
  for (const auto& entry : fs::recursive_directory_iterator(t.rec)) {
    const std::string relative = entry.path().string().substr(t.rec.size() + 1);
    const std::string reply = server.reply("GET_FILE_SIZE /tv/" + relative);
    if (!isNumber(reply)) continue;
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0) continue;  // gone meanwhile
    if (!S_ISREG(status.st_mode))
      violation("GET_FILE_SIZE answered " + reply + " for " + entry.path().string());
    if (std::strtoll(reply.c_str(), nullptr, 10) > static_cast<long long>(status.st_size))
      violation("GET_FILE_SIZE answered " + reply + " for a file of " +
                std::to_string(status.st_size) + " bytes");
  }
  for (const std::string& name :
       {t.sentinelFile, t.sentinel, t.rec + "/outfile", std::string("D:\\TV\\uptarget"),
        std::string("/tv/../sentinel.ts"), t.rec + "/up/../sentinel.ts", t.root})
    if (const std::string reply = server.reply("GET_FILE_SIZE " + name); isNumber(reply))
      violation("GET_FILE_SIZE answered " + reply + " for " + name);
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
  resetRecordingDirectory(w.tree);
  InsideDirectory inside(w.tree);
  app::Daemon& daemon = *w.daemon;
  loop::EventLoop& loop = daemon.loop();
  daemon.settings().deviceSelector = kBoxes[0];
  std::vector<Peer> peers;
  peers.reserve(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    peers.emplace_back(w);
    peers.back().open(daemon);
  }
  loop.runUntilIdle();

  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    std::string block(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
    if (control & 128) {
      act(w, block);
      loop.runUntilIdle();
      checkTree(w);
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
    if (daemon.server()->connectionCount() > kMaxConnections)
      violation("more connections than the cap");
    if (control & 16) {
      w.clock.advanceBy(loop, std::chrono::seconds(1000));
      // Not one of them completed a line within the line time-out.
      if (daemon.server()->connectionCount() != 0)
        violation("a connection outlived the line time-out");
    }
    checkTree(w);
  }

  for (Peer& peer : peers) peer.close();
  loop.runUntilIdle();
  // Connections whose peers have gone, and with them their unfinished text, must be gone too.
  const server::CommandServer& server = *daemon.server();
  if (server.connectionCount() != 0 || server.connectionsWithPendingText() != 0)
    violation("connections or their text kept after their peers went");
  checkTree(w);

  // Start the next input from rest: no recording, no pending power-off.
  daemon.recorder().stop();
  daemon.recorder().powerOff().cancel();
  // The timers of evicted and timed-out connections, and the limit's report, are spent too.
  w.clock.advanceBy(loop, std::chrono::seconds(2));
  checkTree(w);
  checkFixtures(w.tree);
  return 0;
}
