// The daemon's event loop: one thread, callbacks one at a time, sockets and timers.
//
// The API keeps the names of the operations the encoder was designed around (a run loop with
// socket sources, timers, data and array objects), so that the encoder's code reads like its
// description. The implementation is our own, over poll(2) and a monotonic clock.
//
// Objects are reference counted: every Create returns one reference, CFRelease drops one.
// A source or timer added to a loop is also held by the loop until it is invalidated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef double CFAbsoluteTime;  // seconds; our epoch is the monotonic clock's
typedef double CFTimeInterval;  // seconds
typedef int CFSocketNativeHandle;

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef struct __CFSocket* CFSocketRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFArray* CFMutableArrayRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const char* CFRunLoopMode;

// Allocators: only the default and the "null" one (data that is not ours to free) exist.
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFAllocatorRef kCFAllocatorNull;

// Modes are accepted for the shape of the calls; the loop serves every mode at once.
extern const CFRunLoopMode kCFRunLoopCommonModes;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

// Drops one reference to any object made by this API; the object goes when the last one does.
void CFRelease(CFTypeRef object);
// Adds one reference; returns the object.
CFTypeRef CFRetain(CFTypeRef object);

// ---- Loop ----

// The calling thread's loop, created on first use.
CFRunLoopRef CFRunLoopGetCurrent();
// Serves sources and timers until CFRunLoopStop, a stop signal, or nothing is left to serve.
void CFRunLoopRun();
enum { kCFRunLoopRunFinished = 1, kCFRunLoopRunStopped = 2, kCFRunLoopRunTimedOut = 3,
       kCFRunLoopRunHandledSource = 4 };
// Serves the loop for at most `seconds`; returns one of the kCFRunLoopRun* values.
int CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
// Makes the innermost running CFRunLoopRun/RunInMode of that loop return. Safe from any thread.
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);

// Queues `task` to run on `loop`'s thread as a callback of its own, and wakes the loop.
// Safe from any thread; used by device backends to bring their events onto the loop.
void RunLoopPerform(CFRunLoopRef loop, std::function<void()> task);

// Makes SIGTERM and SIGINT stop the loop of the calling thread (CFRunLoopRun returns), and
// ignores SIGPIPE so that writing to a peer that has gone never kills the process.
void RunLoopStopOnTerminationSignals();

// ---- Time and timers ----

// Now, in seconds, from a monotonic clock (or the virtual clock in tests).
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

struct CFRunLoopTimerContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  const void* (*copyDescription)(const void* info);
};
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// A timer that first fires at `fireDate` and then every `interval` seconds (0: once).
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// Moves the next fire date; a repeating timer continues at its interval after that date.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
// Removes the timer from its loop; no callback comes afterwards. Allowed inside its own callback.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
bool CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

// ---- Sockets ----

enum CFSocketCallBackType : CFOptionFlags {
  kCFSocketNoCallBack = 0,
  kCFSocketReadCallBack = 1,
  kCFSocketAcceptCallBack = 2,  // data: pointer to the accepted CFSocketNativeHandle
  kCFSocketDataCallBack = 3,    // data: a CFDataRef with the bytes read (length 0 at end of file)
};
enum CFSocketError : CFIndex { kCFSocketSuccess = 0, kCFSocketError = -1, kCFSocketTimeout = -2 };

struct CFSocketContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  const void* (*copyDescription)(const void* info);
};
typedef void (*CFSocketCallBack)(CFSocketRef s, CFSocketCallBackType type, CFDataRef address,
                                 const void* data, void* info);

// A new socket of the given family/type/protocol; null on failure. For kCFSocketAcceptCallBack
// the socket accepts connections once it has an address (CFSocketSetAddress).
CFSocketRef CFSocketCreate(CFAllocatorRef allocator, int protocolFamily, int socketType,
                           int protocol, CFOptionFlags callBackTypes, CFSocketCallBack callout,
                           const CFSocketContext* context);
// Wraps an open descriptor, which the socket then owns (closed by CFSocketInvalidate).
CFSocketRef CFSocketCreateWithNative(CFAllocatorRef allocator, CFSocketNativeHandle sock,
                                     CFOptionFlags callBackTypes, CFSocketCallBack callout,
                                     const CFSocketContext* context);
// Binds to the sockaddr held in `address` and, for accepting sockets, listens (SO_REUSEADDR,
// backlog SOMAXCONN). kCFSocketSuccess (0) on success.
CFSocketError CFSocketSetAddress(CFSocketRef s, CFDataRef address);
CFRunLoopSourceRef CFSocketCreateRunLoopSource(CFAllocatorRef allocator, CFSocketRef s,
                                               CFIndex order);
// Writes all of `data` (blocking briefly if needed); never raises SIGPIPE.
CFSocketError CFSocketSendData(CFSocketRef s, CFDataRef address, CFDataRef data,
                               CFTimeInterval timeout);
// Closes the descriptor and removes the socket's source; no callback comes afterwards.
void CFSocketInvalidate(CFSocketRef s);
bool CFSocketIsValid(CFSocketRef s);
CFSocketNativeHandle CFSocketGetNative(CFSocketRef s);

// ---- Data ----

// Copies `length` bytes.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex length);
// Wraps bytes without copying; with kCFAllocatorNull they stay the caller's.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const uint8_t* bytes,
                                      CFIndex length, CFAllocatorRef bytesDeallocator);
const uint8_t* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

// ---- Arrays (of plain pointers, not retained) ----

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const void* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
