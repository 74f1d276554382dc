// The daemon's event loop: one thread, callbacks one at a time, sockets and timers.
//
// The API keeps the names of the operations the encoder was designed around (a run loop with
// socket sources, timers, data and array objects), so that the encoder's code reads like its
// description. The implementation is our own, over poll(2) and a monotonic clock.
//
// Objects are reference counted: every Create returns one reference, CFRelease drops one.
// A source or timer added to a loop is also held by the loop until it is invalidated, and a
// socket's run-loop source holds its socket: a listening socket whose source is in the loop may
// be released at once. While a callback runs, the loop holds its object, so invalidating and
// releasing it inside its own callback is safe. Everything but RunLoopPerform, CFRunLoopStop,
// CFRetain/CFRelease and CFAbsoluteTimeGetCurrent belongs to the loop's thread.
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

// The calling thread's loop, created on first use. Not a new reference. When the thread ends, the
// loop drops its sources, timers and queued tasks; it is freed then unless someone retained it
// (CFRetain), which is what a thread that may post to it afterwards must do.
CFRunLoopRef CFRunLoopGetCurrent();
// Serves sources and timers until CFRunLoopStop, a stop signal, or nothing is left to serve
// (no source, no valid timer, no queued task).
void CFRunLoopRun();
enum {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
};
// Serves the loop for at most `seconds` (measured on the monotonic clock even while the virtual
// clock is in use); returns one of the kCFRunLoopRun* values. With returnAfterSourceHandled it
// returns after the first pass that made a socket callback or ran a posted task.
int CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
// Makes the innermost running CFRunLoopRun/RunInMode of that loop return. Safe from any thread
// and inside callbacks. A stop asked for while no run is going on makes the next run return at
// once (so a stop from another thread is never lost to a race with the run's start).
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);

// Queues `task` to run on `loop`'s thread as a callback of its own, and wakes the loop.
// Safe from any thread; used by device backends to bring their events onto the loop. Tasks run
// in the order posted. A task for a loop whose thread has ended is destroyed without running.
void RunLoopPerform(CFRunLoopRef loop, std::function<void()> task);

// Makes SIGTERM and SIGINT stop the loop of the calling thread (CFRunLoopRun returns), and
// ignores SIGPIPE so that writing to a peer that has gone never kills the process. A signal that
// comes while that loop is not running makes its next CFRunLoopRun/RunInMode return at once.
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

// A timer that first fires at `fireDate` and then every `interval` seconds (0: once). Timers fire
// in order of fire date (equal dates: in creation order). A repeating timer's next date is the
// date it fired for plus the interval or, if the loop fell behind, the first date of that grid
// after now: missed dates are skipped, never fired in a burst. A one-shot timer is invalidated
// after its callback, unless the callback moved it. A timer that was never added never fires.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// Moves the next fire date; a repeating timer continues at its interval after that date. Called
// inside the timer's own callback, the move wins over the repeat (and keeps a one-shot timer).
// A date in the past fires as soon as the loop is served.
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
// the socket accepts connections once it has an address (CFSocketSetAddress): each accepted
// descriptor (non-blocking, close-on-exec) is the callback's to own; the callback's address
// argument is null. When accept(2) runs out of descriptors or memory, the socket is left alone
// for 100 ms (on the loop's clock) and then tried again, so the loop never spins.
CFSocketRef CFSocketCreate(CFAllocatorRef allocator, int protocolFamily, int socketType,
                           int protocol, CFOptionFlags callBackTypes, CFSocketCallBack callout,
                           const CFSocketContext* context);
// Wraps an open descriptor, which the socket then owns (closed by CFSocketInvalidate) and makes
// non-blocking. With kCFSocketDataCallBack each readable event reads one block of at most 64 KiB
// and calls back with it; end of file or a read error calls back once with a zero-length block,
// after which the descriptor is no longer watched (the socket stays valid until invalidated).
CFSocketRef CFSocketCreateWithNative(CFAllocatorRef allocator, CFSocketNativeHandle sock,
                                     CFOptionFlags callBackTypes, CFSocketCallBack callout,
                                     const CFSocketContext* context);
// Binds to the sockaddr held in `address` and, for accepting sockets, listens (SO_REUSEADDR,
// backlog SOMAXCONN). kCFSocketSuccess (0) on success, kCFSocketError otherwise (a port that
// another socket listens on fails). `address` holds either the 16-byte BSD layout of an IPv4
// address (byte 0 the length 16, byte 1 the family 2, then port and address in network order)
// or a Linux sockaddr_in / sockaddr_in6.
CFSocketError CFSocketSetAddress(CFSocketRef s, CFDataRef address);
CFRunLoopSourceRef CFSocketCreateRunLoopSource(CFAllocatorRef allocator, CFSocketRef s,
                                               CFIndex order);
// Writes all of `data` (blocking briefly if needed); never raises SIGPIPE. `address` is ignored.
// While the socket buffer is full it waits for room, in all at most `timeout` seconds, or 5 s
// when `timeout` is 0. kCFSocketSuccess, kCFSocketTimeout if that time ran out, or
// kCFSocketError (invalid socket, or the peer has gone).
CFSocketError CFSocketSendData(CFSocketRef s, CFDataRef address, CFDataRef data,
                               CFTimeInterval timeout);
// Closes the descriptor and removes the socket's source; no callback comes afterwards. Safe
// inside the socket's own callback, also when followed there by CFRelease.
void CFSocketInvalidate(CFSocketRef s);
bool CFSocketIsValid(CFSocketRef s);
CFSocketNativeHandle CFSocketGetNative(CFSocketRef s);

// ---- Data ----

// Copies `length` bytes.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex length);
// Wraps bytes without copying; with kCFAllocatorNull they stay the caller's. With any other
// deallocator the data takes them over and frees them with free(): they must come from malloc.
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
