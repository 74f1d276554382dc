// Sockets: listening sockets that accept, and connections that deliver blocks of data.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/runloop/internal.h"

using runloop_internal::Ref;

namespace {
// The largest block handed to a data callback.
constexpr size_t kBlockSize = 64 * 1024;
// How long CFSocketSendData waits in all for a full socket buffer to drain when its time-out
// argument is 0 (or negative). The loop's thread is blocked meanwhile, so it is kept short.
constexpr double kDefaultSendTimeout = 5.0;
// How long a listening socket is left alone after accept(2) ran out of descriptors or memory.
constexpr double kAcceptPause = 0.1;
}  // namespace

namespace {
void dropResumeTimer(CFSocketRef socket) {
  if (CFRunLoopTimerRef timer = std::exchange(socket->resumeTimer, nullptr)) {
    CFRunLoopTimerInvalidate(timer);
    runloop_internal::release(timer);
  }
}
}  // namespace

__CFSocket::~__CFSocket() {
  dropResumeTimer(this);
  if (descriptor >= 0) close(descriptor);
  if (valid && context.release) context.release(context.info);
}

__CFRunLoopSource::~__CFRunLoopSource() {
  if (socket->source == this) socket->source = nullptr;
  runloop_internal::release(socket);
}

namespace {

CFSocketRef makeSocket(int descriptor, CFOptionFlags callBackTypes, CFSocketCallBack callout,
                       const CFSocketContext* context) {
  auto* socket = new __CFSocket;
  socket->descriptor = descriptor;
  socket->kind = callBackTypes & 3;
  socket->callout = callout;
  socket->context = runloop_internal::adoptContext(context);
  return socket;
}

void resumeAcceptingCallBack(CFRunLoopTimerRef timer, void* info) {
  auto* socket = static_cast<CFSocketRef>(info);
  socket->paused = false;
  if (socket->resumeTimer == timer) dropResumeTimer(socket);  // the loop holds it meanwhile
}

// accept(2) ran out of descriptors or memory: the pending connection stays in the backlog and
// would make poll return at once, so the socket is not watched until a timer lets it go again.
void pauseAccepting(CFSocketRef socket) {
  if (!socket->source || !socket->source->loop) return;
  socket->paused = true;
  CFRunLoopTimerContext context{0, socket, nullptr, nullptr, nullptr};
  socket->resumeTimer =
      CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kAcceptPause, 0, 0, 0,
                           resumeAcceptingCallBack, &context);
  CFRunLoopAddTimer(socket->source->loop, socket->resumeTimer, kCFRunLoopCommonModes);
}

struct CalloutScope {
  explicit CalloutScope(CFSocketRef socket) : socket(socket) { socket->inCallout = true; }
  ~CalloutScope() { socket->inCallout = false; }
  CFSocketRef socket;
};

// Takes one pending connection and hands it to the callout; false when none was taken.
bool acceptOne(CFSocketRef socket) {
  int connection = accept4(socket->descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (connection < 0) {
    switch (errno) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        pauseAccepting(socket);
        break;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
        socket->atEnd = true;  // cannot accept at all: watching it would only spin
        break;
      default:  // EAGAIN, EINTR, a connection aborted before it was taken, ...
        break;
    }
    return false;
  }
  if (!socket->callout) {
    close(connection);
    return false;
  }
  CalloutScope scope(socket);
  socket->callout(socket, kCFSocketAcceptCallBack, nullptr, &connection, socket->context.info);
  return true;
}

// Under a burst of clients one poll round takes several connections, so that accepting does not
// cost a whole round per client; the bound keeps other sources served.
constexpr int kAcceptsPerRound = 16;

bool performAccept(CFSocketRef socket) {
  bool accepted = false;
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    if (!acceptOne(socket)) break;
    accepted = true;
    if (!socket->valid || socket->atEnd || socket->paused) break;  // changed by the callout
  }
  return accepted;
}

bool performData(CFSocketRef socket) {
  if (!socket->source || !socket->source->loop) return false;
  std::vector<uint8_t>& block = socket->source->loop->readBuffer;  // served by that loop
  block.resize(kBlockSize);
  const ssize_t count = read(socket->descriptor, block.data(), block.size());
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (count <= 0) socket->atEnd = true;  // end of file or an error: told once, then not watched
  if (!socket->callout) return false;
  Ref<const __CFData> data = Ref<const __CFData>::adopt(
      CFDataCreate(kCFAllocatorDefault, block.data(), count > 0 ? count : 0));
  CalloutScope scope(socket);
  socket->callout(socket, kCFSocketDataCallBack, nullptr, data.get(), socket->context.info);
  return true;
}

}  // namespace

bool runloop_internal::socketWantsPoll(const __CFSocket* socket) {
  return socket->valid && !socket->atEnd && !socket->paused && !socket->inCallout &&
         socket->kind != kCFSocketNoCallBack &&
         (socket->kind != kCFSocketAcceptCallBack || socket->listening);
}

int runloop_internal::socketDescriptor(const __CFSocket* socket) { return socket->descriptor; }

bool runloop_internal::socketPerform(__CFSocket* socket, short revents) {
  if (!socketWantsPoll(socket)) return false;
  Ref<__CFSocket> keep = Ref<__CFSocket>::share(socket);
  if (revents & POLLNVAL) {  // the descriptor was closed behind the socket's back
    socket->atEnd = true;
    return false;
  }
  switch (socket->kind) {
    case kCFSocketAcceptCallBack:
      return performAccept(socket);
    case kCFSocketDataCallBack:
      return performData(socket);
    case kCFSocketReadCallBack:
      if (!socket->callout) return false;
      {
        CalloutScope scope(socket);
        socket->callout(socket, kCFSocketReadCallBack, nullptr, nullptr, socket->context.info);
      }
      return true;
    default:
      return false;
  }
}

CFSocketRef CFSocketCreate(CFAllocatorRef, int protocolFamily, int socketType, int protocol,
                           CFOptionFlags callBackTypes, CFSocketCallBack callout,
                           const CFSocketContext* context) {
  const int descriptor =
      socket(protocolFamily, socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (descriptor < 0) return nullptr;
  return makeSocket(descriptor, callBackTypes, callout, context);
}

CFSocketRef CFSocketCreateWithNative(CFAllocatorRef, CFSocketNativeHandle sock,
                                     CFOptionFlags callBackTypes, CFSocketCallBack callout,
                                     const CFSocketContext* context) {
  if (sock < 0) return nullptr;
  // Descriptors from our own accept already carry both flags; set them only where missing, since
  // every connection passes through here.
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return nullptr;
  if (!(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  const int descriptorFlags = fcntl(sock, F_GETFD);
  if (descriptorFlags >= 0 && !(descriptorFlags & FD_CLOEXEC)) {
    fcntl(sock, F_SETFD, descriptorFlags | FD_CLOEXEC);
  }
  CFSocketRef socket = makeSocket(sock, callBackTypes, callout, context);
  if (callBackTypes == kCFSocketAcceptCallBack) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    socket->listening =
        getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting;
  }
  return socket;
}

CFSocketError CFSocketSetAddress(CFSocketRef s, CFDataRef address) {
  if (!s || !s->valid || !address) return kCFSocketError;
  const uint8_t* bytes = CFDataGetBytePtr(address);
  const CFIndex length = CFDataGetLength(address);
  sockaddr_storage storage{};
  socklen_t size = 0;
  uint16_t linuxFamily = 0;
  if (length >= 2) std::memcpy(&linuxFamily, bytes, 2);
  if (length >= 16 && bytes[0] == 16 && bytes[1] == AF_INET) {
    // BSD layout: a length byte, then a one-byte family; the rest is as on Linux.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, bytes + 2, 2);
    std::memcpy(&in.sin_addr, bytes + 4, 4);
    std::memcpy(&storage, &in, sizeof in);
    size = sizeof in;
  } else if (linuxFamily == AF_INET && length >= CFIndex(sizeof(sockaddr_in))) {
    size = sizeof(sockaddr_in);
    std::memcpy(&storage, bytes, size);
  } else if (linuxFamily == AF_INET6 && length >= CFIndex(sizeof(sockaddr_in6))) {
    size = sizeof(sockaddr_in6);
    std::memcpy(&storage, bytes, size);
  } else {
    return kCFSocketError;
  }
  const int on = 1;
  setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s->descriptor, reinterpret_cast<const sockaddr*>(&storage), size) != 0)
    return kCFSocketError;
  if (s->kind == kCFSocketAcceptCallBack) {
    if (listen(s->descriptor, SOMAXCONN) != 0) return kCFSocketError;
    s->listening = true;
  }
  return kCFSocketSuccess;
}

CFRunLoopSourceRef CFSocketCreateRunLoopSource(CFAllocatorRef, CFSocketRef s, CFIndex) {
  if (!s || !s->valid) return nullptr;
  if (s->source) {  // one source per socket, as many references as asked for
    runloop_internal::retain(s->source);
    return s->source;
  }
  auto* source = new __CFRunLoopSource;
  runloop_internal::retain(s);
  source->socket = s;
  s->source = source;
  return source;
}

CFSocketError CFSocketSendData(CFSocketRef s, CFDataRef, CFDataRef data, CFTimeInterval timeout) {
  if (!s || !s->valid || !data) return kCFSocketError;
  const uint8_t* bytes = CFDataGetBytePtr(data);
  size_t left = static_cast<size_t>(CFDataGetLength(data));
  const double end = runloop_internal::realNow() + (timeout > 0 ? timeout : kDefaultSendTimeout);
  while (left > 0) {
    const ssize_t sent = send(s->descriptor, bytes, left, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      left -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const double remaining = end - runloop_internal::realNow();
      if (remaining <= 0) return kCFSocketTimeout;
      pollfd descriptor{s->descriptor, POLLOUT, 0};
      poll(&descriptor, 1, static_cast<int>(std::ceil(remaining * 1000)));
      continue;
    }
    return kCFSocketError;  // the peer has gone (EPIPE, ECONNRESET), or another failure
  }
  return kCFSocketSuccess;
}

void CFSocketInvalidate(CFSocketRef s) {
  if (!s || !s->valid) return;
  Ref<__CFSocket> keep = Ref<__CFSocket>::share(s);  // removing the source may drop the last
  s->valid = false;
  dropResumeTimer(s);
  if (s->source && s->source->loop) s->source->loop->removeSource(s->source);
  close(std::exchange(s->descriptor, -1));
  if (s->context.release) s->context.release(s->context.info);
}

bool CFSocketIsValid(CFSocketRef s) { return s && s->valid; }

CFSocketNativeHandle CFSocketGetNative(CFSocketRef s) { return s ? s->descriptor : -1; }
