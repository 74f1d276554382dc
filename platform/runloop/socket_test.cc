// Sockets over loopback, served by a real run loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/run_loop.h"
#include "platform/runloop/run_loop_testing.h"

namespace {

// What the callbacks saw.
struct Events {
  // Each entry owns the one reference that CFSocketCreateWithNative returned. An entry becomes
  // null once the callback has released it, so readers must check for null.
  std::vector<CFSocketRef> connections;  // data sockets made for accepted connections
  std::vector<std::string> blocks;
  int endOfFile = 0;
  bool invalidateOnData = false;
  bool stopOnData = false;
};

// Serves both the listener and the connections it accepts. An accepted connection gets the same
// `info`, so one Events records everything a test's sockets do, and it must outlive them.
void socketCallBack(CFSocketRef s, CFSocketCallBackType type, CFDataRef, const void* data,
                    void* info) {
  auto* events = static_cast<Events*>(info);
  if (type == kCFSocketAcceptCallBack) {
    const CFSocketNativeHandle handle = *static_cast<const CFSocketNativeHandle*>(data);
    CFSocketContext context{0, events, nullptr, nullptr, nullptr};
    // The wrapped socket takes over the accepted descriptor, so nothing here closes the handle
    // itself; CFSocketInvalidate does.
    CFSocketRef connection = CFSocketCreateWithNative(
        kCFAllocatorDefault, handle, kCFSocketDataCallBack, socketCallBack, &context);
    CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(kCFAllocatorDefault, connection, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    // The loop now holds the source and the source holds the socket. The reference from the create
    // call stays with `connections`.
    CFRelease(source);
    events->connections.push_back(connection);
    return;
  }
  ASSERT_EQ(type, kCFSocketDataCallBack);
  auto block = static_cast<CFDataRef>(data);
  if (CFDataGetLength(block) == 0) {
    ++events->endOfFile;
  } else {
    // The bytes are copied with an explicit length: the block has no terminating zero, and
    // performData drops its data object once the callback returns.
    events->blocks.emplace_back(reinterpret_cast<const char*>(CFDataGetBytePtr(block)),
                                CFDataGetLength(block));
  }
  if (events->stopOnData) CFRunLoopStop(CFRunLoopGetCurrent());
  // The entry is nulled before CFRelease so that TearDown does not release the socket a second
  // time. The object outlives this release because socketPerform holds a reference until the
  // callback has returned.
  if (events->invalidateOnData) {
    CFSocketInvalidate(s);
    for (auto& c : events->connections)
      if (c == s) c = nullptr;
    CFRelease(s);
  }
}

// The 16-byte BSD-style record: length, family, port (network order), address, zeros.
CFDataRef addressRecord(uint16_t port, uint32_t address, uint8_t* bytes) {
  // `port` comes in host order and is split high byte first: 8080 is 0x1F90, giving bytes 0x1F and
  // 0x90. `address` must already be in network order, as it is copied unchanged. The result only
  // points at `bytes`, so the caller's buffer must outlive it.
  std::memset(bytes, 0, 16);
  bytes[0] = 16;
  bytes[1] = 2;
  bytes[2] = port >> 8;
  bytes[3] = port & 0xff;
  std::memcpy(bytes + 4, &address, 4);
  return CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, 16, kCFAllocatorNull);
}

// Gives each test a listener on a loopback port of its own, already in the thread's loop. The
// sockets point at the `events` member, so TearDown invalidates them before the fixture goes.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    CFSocketContext context{0, &events, nullptr, nullptr, nullptr};
    // Family 2, type 1 and protocol 6 are AF_INET, SOCK_STREAM and IPPROTO_TCP.
    listener = CFSocketCreate(kCFAllocatorDefault, 2, 1, 6, kCFSocketAcceptCallBack, socketCallBack,
                              &context);
    ASSERT_NE(listener, nullptr);
    CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(kCFAllocatorDefault, listener, 0);
    ASSERT_NE(source, nullptr);
    // Adding the source before the address is set is fine: socketWantsPoll refuses an accepting
    // socket until CFSocketSetAddress has made it listen.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRelease(source);
    uint8_t bytes[16];
    // Port 0 lets the kernel choose a free port, so tests do not collide on a fixed one.
    // getsockname below reads back the choice for connectClient.
    CFDataRef address = addressRecord(0, htonl(INADDR_LOOPBACK), bytes);
    ASSERT_EQ(CFSocketSetAddress(listener, address), kCFSocketSuccess);
    CFRelease(address);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(CFSocketGetNative(listener), reinterpret_cast<sockaddr*>(&bound), &size);
    port = ntohs(bound.sin_port);
  }

  void TearDown() override {
    for (CFSocketRef c : events.connections) {
      if (!c) continue;
      CFSocketInvalidate(c);
      CFRelease(c);
    }
    if (listener) {
      CFSocketInvalidate(listener);
      CFRelease(listener);
    }
    // These are the raw client ends. A test that closes one itself must also take it out of
    // `clients`, or the number would be closed twice, perhaps after being reused.
    for (int fd : clients) close(fd);
    // Nothing is left in the loop.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunFinished);
  }

  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before the loop has accepted anything and can run on the loop's own thread.
  int connectClient() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients.push_back(fd);
    return fd;
  }

  // Runs the loop until `done` holds, for at most a few seconds.
  template <class Done>
  bool runUntil(Done done) {
    // Each run returns after a pass that handled a socket, so `done` is checked again soon after
    // every event. With nothing happening, 500 runs of 0.01 s make a limit of about 5 s.
    for (int i = 0; i < 500 && !done(); ++i) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
    return done();
  }

  Events events;
  CFSocketRef listener = nullptr;
  uint16_t port = 0;
  std::vector<int> clients;
};

TEST_F(Loopback, AcceptsAndDeliversABlock) {
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  ASSERT_EQ(write(client, "NOOP\r\n", 6), 6);
  ASSERT_TRUE(runUntil([&] { return !events.blocks.empty(); }));
  EXPECT_EQ(events.blocks, (std::vector<std::string>{"NOOP\r\n"}));
  EXPECT_EQ(events.endOfFile, 0);
}

TEST_F(Loopback, EndOfFileIsOneZeroLengthBlockOnce) {
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  // The two bytes are read as a block first; only a later read returns 0 and reports the end of
  // file. So data sent just before the shutdown is not lost.
  ASSERT_EQ(write(client, "NO", 2), 2);
  shutdown(client, SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return events.endOfFile == 1; }));
  EXPECT_EQ(events.blocks, (std::vector<std::string>{"NO"}));
  // The socket stays valid but is no longer watched: no second end of file, no spinning.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(events.endOfFile, 1);
  EXPECT_TRUE(CFSocketIsValid(events.connections[0]));
}

TEST_F(Loopback, InvalidateAndReleaseInsideTheDataCallback) {
  events.invalidateOnData = true;
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  ASSERT_EQ(write(client, "STOP\r\n", 6), 6);
  ASSERT_TRUE(runUntil([&] { return !events.blocks.empty(); }));
  EXPECT_EQ(events.connections[0], nullptr);
  // The descriptor is closed: the peer sees the end, and no further callback comes.
  char byte;
  // The peer sees an orderly end (0) rather than a reset because performData had already read all
  // 6 bytes when the descriptor was closed.
  EXPECT_EQ(read(client, &byte, 1), 0);
  [[maybe_unused]] ssize_t n = write(client, "more", 4);
  // The result is a time-out and not kCFRunLoopRunFinished because the listener's source is still
  // in the loop.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(events.blocks.size(), 1u);
  EXPECT_EQ(events.endOfFile, 0);
}

TEST_F(Loopback, SendDataReachesThePeer) {
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  const std::string reply = "OK\r\n";
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(reply.data()),
                                static_cast<CFIndex>(reply.size()));
  // A time-out of 0 selects the 5 s default, not an immediate return.
  EXPECT_EQ(CFSocketSendData(events.connections[0], nullptr, data, 0), kCFSocketSuccess);
  CFRelease(data);
  char buffer[16] = {};
  EXPECT_EQ(read(client, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer), reply);
}

TEST_F(Loopback, SendingToAPeerThatHasGoneFailsQuietly) {
  // With the default action a SIGPIPE would end the test process, so getting past the sends below
  // shows that MSG_NOSIGNAL does its work.
  signal(SIGPIPE, SIG_DFL);  // even without RunLoopStopOnTerminationSignals
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  // Lingering switched on with a time of 0 makes close drop the connection with a reset instead of
  // an orderly end.
  linger hard{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);  // close with a reset
  close(client);
  clients.clear();
  // The reset makes read fail, which performData reports just like an end of file: one zero-length
  // block. The socket stays valid, so the sends below reach the kernel and fail there, not at the
  // validity check.
  ASSERT_TRUE(runUntil([&] { return events.endOfFile == 1; }));
  std::vector<uint8_t> big(1 << 20, 'x');
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, big.data(), static_cast<CFIndex>(big.size()));
  EXPECT_EQ(CFSocketSendData(events.connections[0], nullptr, data, 0), kCFSocketError);
  EXPECT_EQ(CFSocketSendData(events.connections[0], nullptr, data, 0), kCFSocketError);
  CFRelease(data);
}

TEST_F(Loopback, APortAlreadyListeningFailsToBind) {
  CFSocketRef second = CFSocketCreate(kCFAllocatorDefault, 2, 1, 6, kCFSocketAcceptCallBack,
                                      socketCallBack, nullptr);
  ASSERT_NE(second, nullptr);
  uint8_t bytes[16];
  CFDataRef address = addressRecord(port, 0, bytes);  // every local address, the same port
  // SO_REUSEADDR, which CFSocketSetAddress sets, does not let Linux bind over a port that is being
  // listened on, and the wildcard address overlaps the loopback one.
  EXPECT_EQ(CFSocketSetAddress(second, address), kCFSocketError);
  CFRelease(address);
  CFSocketInvalidate(second);
  CFRelease(second);
}

TEST_F(Loopback, InvalidatedListenerAcceptsNothingMore) {
  // The fixture keeps its reference. TearDown's second CFSocketInvalidate returns at once because
  // the socket is no longer valid, and CFRelease then drops that reference.
  CFSocketInvalidate(listener);
  EXPECT_FALSE(CFSocketIsValid(listener));
  EXPECT_EQ(CFSocketGetNative(listener), -1);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunFinished);
  EXPECT_TRUE(events.connections.empty());
}

TEST_F(Loopback, RunUntilIdleServesReadySockets) {
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  ASSERT_EQ(write(client, "GET_SIZE\r\n", 10), 10);
  usleep(20'000);  // loopback delivery is immediate; leave it a moment all the same
  // Exactly one callback: the 10 bytes fit one block, and neither the drained connection nor the
  // listener has anything more to give.
  EXPECT_EQ(runloop_testing::RunUntilIdle(), 1);
  EXPECT_EQ(events.blocks, (std::vector<std::string>{"GET_SIZE\r\n"}));
}

TEST_F(Loopback, LargeWritesArriveInBlocksOfAtMost64KiB) {
  int client = connectClient();
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  const std::string big(300'000, 'y');
  size_t total = 0;
  // The write needs its own thread: it blocks when the socket buffers are full, and only the loop
  // on this thread empties them.
  std::thread writer(
      [&] { ASSERT_EQ(write(client, big.data(), big.size()), ssize_t(big.size())); });
  ASSERT_TRUE(runUntil([&] {
    // The sum is rebuilt on each check, since `done` is called again after every run.
    total = 0;
    for (auto& b : events.blocks) total += b.size();
    return total == big.size();
  }));
  writer.join();
  // 300,000 bytes at no more than 65,536 a block need at least 5 blocks (4 hold 262,144). Short
  // reads may make more, so only the lower bound is fixed.
  EXPECT_GE(events.blocks.size(), 5u);
  for (auto& b : events.blocks) EXPECT_LE(b.size(), 64u * 1024);
}

TEST_F(Loopback, SendDataGivesUpWhenThePeerDoesNotRead) {
  connectClient();  // never reads
  ASSERT_TRUE(runUntil([&] { return events.connections.size() == 1; }));
  // 64 MiB is far more than the socket buffers at both ends take by default, so the send must end
  // up waiting for room.
  std::vector<uint8_t> huge(64 << 20, 'z');
  CFDataRef data =
      CFDataCreate(kCFAllocatorDefault, huge.data(), static_cast<CFIndex>(huge.size()));
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  EXPECT_EQ(CFSocketSendData(events.connections[0], nullptr, data, 0.2), kCFSocketTimeout);
  // `start` is taken before the send sets its deadline, so the full 0.2 s must have passed. The
  // upper bound of 3 s leaves room for a slow machine yet rules out the 5 s default.
  EXPECT_GE(CFAbsoluteTimeGetCurrent() - start, 0.2);
  EXPECT_LT(CFAbsoluteTimeGetCurrent() - start, 3.0);
  CFRelease(data);
}

// Linux reports a hang-up at once when polling a TCP socket that is neither connected nor
// listening, so watching this one would keep waking the loop.
TEST(Listening, AnAcceptingSocketWithoutAnAddressIsNotWatched) {
  int callbacks = 0;
  CFSocketContext context{0, &callbacks, nullptr, nullptr, nullptr};
  CFSocketRef s = CFSocketCreate(
      nullptr, 2, 1, 6, kCFSocketAcceptCallBack,
      [](CFSocketRef, CFSocketCallBackType, CFDataRef, const void*, void* info) {
        ++*static_cast<int*>(info);
      },
      &context);
  CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(nullptr, s, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CFRelease(source);
  CFRelease(s);  // the loop's source keeps it
  EXPECT_EQ(runloop_testing::RunUntilIdle(), 0);
  // An unwatched source still counts as something to serve, so the run lasts its full time instead
  // of finishing.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(callbacks, 0);
  CFSocketInvalidate(s);  // still valid here: the source held it; this frees it
}

struct SelfClosing {
  CFSocketRef listener = nullptr;
  int accepted = 0;
};

// Closes the accepted descriptor, which is the callback's to own, then gives up the listener while
// performAccept is still using it. The reference held by socketPerform keeps the object alive
// until that loop has checked `valid`.
void closeOnAcceptCallBack(CFSocketRef s, CFSocketCallBackType, CFDataRef, const void* data,
                           void* info) {
  auto* state = static_cast<SelfClosing*>(info);
  ++state->accepted;
  close(*static_cast<const CFSocketNativeHandle*>(data));
  CFSocketInvalidate(s);
  CFRelease(s);
  state->listener = nullptr;
}

TEST(Listening, InvalidateAndReleaseInsideTheAcceptCallback) {
  SelfClosing state;
  CFSocketContext context{0, &state, nullptr, nullptr, nullptr};
  state.listener =
      CFSocketCreate(nullptr, 2, 1, 6, kCFSocketAcceptCallBack, closeOnAcceptCallBack, &context);
  CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(nullptr, state.listener, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CFRelease(source);
  uint8_t bytes[16];
  CFDataRef address = addressRecord(0, htonl(INADDR_LOOPBACK), bytes);
  ASSERT_EQ(CFSocketSetAddress(state.listener, address), kCFSocketSuccess);
  CFRelease(address);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(CFSocketGetNative(state.listener), reinterpret_cast<sockaddr*>(&bound), &size);
  int clients[2];
  // Both connections are in the backlog before the loop runs, so a single round could take both.
  for (int& fd : clients) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  }
  // The first connection closes the listener; the second is never accepted, and the loop,
  // left with nothing, is finished.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunFinished);
  // performAccept may take up to 16 connections a round, but it checks `valid` after each callback
  // and stops after the first.
  EXPECT_EQ(state.accepted, 1);
  EXPECT_EQ(state.listener, nullptr);
  for (int fd : clients) close(fd);
}

// Runs out of descriptors in a child process: the listener must pause instead of spinning, and
// accept the connection once a descriptor is free again.
TEST(AcceptExhaustion, PausesInsteadOfSpinning) {
  // The child keeps the lowered limit and the used-up descriptors away from the other tests. It
  // leaves by _exit, which skips the exit handlers inherited from the parent, and each failing
  // step has its own code from 10 to 15.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Make and fire one timer first, as the pause will: UndefinedBehaviorSanitizer checks an
    // object's type the first time it sees it, through a pipe that it could not open later.
    CFRunLoopTimerRef warmUp = CFRunLoopTimerCreate(
        nullptr, 0, 0, 0, 0, [](CFRunLoopTimerRef, void*) {}, nullptr);
    // The fire date 0 has already passed, so RunUntilIdle fires the timer at once; as a one-shot
    // it is then invalidated and leaves the loop.
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), warmUp, kCFRunLoopCommonModes);
    runloop_testing::RunUntilIdle();
    CFRelease(warmUp);
    Events events;
    CFSocketContext context{0, &events, nullptr, nullptr, nullptr};
    CFSocketRef listener =
        CFSocketCreate(nullptr, 2, 1, 6, kCFSocketAcceptCallBack, socketCallBack, &context);
    CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(nullptr, listener, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRelease(source);
    uint8_t bytes[16];
    CFDataRef address = addressRecord(0, htonl(INADDR_LOOPBACK), bytes);
    if (CFSocketSetAddress(listener, address) != kCFSocketSuccess) _exit(10);
    CFRelease(address);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(CFSocketGetNative(listener), reinterpret_cast<sockaddr*>(&bound), &size);
    // The client must connect while descriptors are still available. Its connection then waits in
    // the backlog, which keeps the listener readable throughout the test.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) _exit(11);
    // Use up every descriptor under a lowered limit, keeping one to free later.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    // dup takes the lowest free number each time and fails once none is left below the limit, so
    // every gap is filled.
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    if (filler.empty()) _exit(12);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    // accept fails with EMFILE and the listener pauses for 0.1 s, so the 0.3 s run tries only
    // about three times and otherwise sleeps in poll.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, false);
    getrusage(RUSAGE_SELF, &after);
    if (!events.connections.empty()) _exit(13);
    // User and system time are added, because a loop spinning on poll and accept would spend much
    // of its time in the kernel.
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) * 1e-6 +
                       (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       (after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
    if (cpu > 0.15) _exit(14);  // a spinning loop would use the whole 0.3 s
    // One free descriptor is enough: accept4 takes it, and wrapping the connection in a socket
    // opens no other.
    close(filler.back());
    // The resume timer may still have up to 0.1 s to go, longer than one 0.05 s run, so several
    // runs may pass before the connection is taken. The limit is about 5 s.
    for (int i = 0; i < 100 && events.connections.empty(); ++i)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    if (events.connections.size() != 1) _exit(15);
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here; otherwise the exit status below names the step that
  // failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
