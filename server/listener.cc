// The command listener: accepts connections, frames the bytes of each into command lines,
// answers the first line of a connection and closes it; and the command time-out.
#include <unistd.h>

#include <exception>
#include <iostream>

#include "recording/recording.h"
#include "server/line_framing.h"

namespace {

using Encoder = OrvaneFirewireNetworkEncoder;

// Ten years of 365.25 days: the time-out stays quiet until a command moves it.
constexpr CFTimeInterval kQuietInterval = 315576000.0;

CFSocketContext socketContext(Encoder* encoder) { return {0, encoder, nullptr, nullptr, nullptr}; }

// Gives up a connection: no callback comes for it afterwards, its descriptor is closed, and
// whatever it left unfinished is forgotten.
void closeConnection(Encoder& encoder, CFSocketRef connection) {
  encoder.pendingInput.erase(connection);
  CFSocketInvalidate(connection);
  CFRelease(connection);
}

void acceptConnection(Encoder& encoder, CFSocketNativeHandle handle) {
  CFSocketContext context = socketContext(&encoder);
  CFSocketRef connection = CFSocketCreateWithNative(
      kCFAllocatorDefault, handle, kCFSocketDataCallBack, socketCallBack, &context);
  if (!connection) {
    close(handle);
    return;
  }
  CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(kCFAllocatorDefault, connection, 0);
  if (!source) {
    CFSocketInvalidate(connection);  // closes the handle
    CFRelease(connection);
    return;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  CFRelease(source);
  // The creation reference of the connection is kept until the connection is answered or closed.
}

std::string execute(Encoder& encoder, const std::string& line) {
  try {
    return encoder.processCommand(line);
  } catch (const std::exception& failure) {
    return std::string("Error '") + failure.what() + "'";
  }
}

void receiveBlock(Encoder& encoder, CFSocketRef connection, CFDataRef block) {
  const char* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(block));
  const size_t length = static_cast<size_t>(CFDataGetLength(block));
  std::cout << "Received string: ";
  std::cout.write(bytes, static_cast<std::streamsize>(length));
  std::cout << std::endl;

  if (length == 0) {  // the peer has closed its side before completing a line
    closeConnection(encoder, connection);
    return;
  }

  // Worked on in a local copy: a command may run for a while, and nothing of this connection's
  // state should be half-updated meanwhile.
  std::string pending;
  if (auto entry = encoder.pendingInput.find(connection); entry != encoder.pendingInput.end()) {
    pending = std::move(entry->second);
    encoder.pendingInput.erase(entry);
  }
  LineFramer framer(std::move(pending), bytes, length);
  bool open = true;
  std::string line;
  for (LineFramer::Step step = framer.next(line); step != LineFramer::Step::kDone;
       step = framer.next(line)) {
    if (step == LineFramer::Step::kTooLong) {  // not a command: the peer gets no more of us
      if (open) {
        std::cerr << "Closing a connection that sent more than " << LineFramer::kMaxLineLength
                  << " bytes without a line end" << std::endl;
        closeConnection(encoder, connection);
      }
      return;
    }
    const std::string reply = execute(encoder, line);
    std::cout << "Responding: " << reply << std::endl;
    if (open) {
      const std::string wire = reply + "\r\n";
      CFDataRef data =
          CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(wire.data()),
                       static_cast<CFIndex>(wire.size()));
      CFSocketSendData(connection, nullptr, data, 0);
      CFRelease(data);
      closeConnection(encoder, connection);
      open = false;
    }
  }
  // An unfinished line waits for the rest, unless its connection is gone and cannot send it.
  if (open && !framer.pending().empty()) encoder.pendingInput[connection] = framer.takePending();
}

}  // namespace

void OrvaneFirewireNetworkEncoder::startListening() {
  CFSocketContext context = socketContext(this);
  CFSocketRef listener = CFSocketCreate(kCFAllocatorDefault, 2, 1, 6, kCFSocketAcceptCallBack,
                                        ::socketCallBack, &context);
  if (!listener) throw StringException("Unable to create socket");

  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopSourceRef source = CFSocketCreateRunLoopSource(kCFAllocatorDefault, listener, 0);
  if (!source) {
    CFRelease(listener);
    throw StringException("Could not create run loop source");
  }
  CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
  CFRelease(source);

  // The BSD socket address: length, family, port (network order), any address, zeros.
  uint8_t address[16] = {};
  address[0] = 16;
  address[1] = 2;
  address[2] = static_cast<uint8_t>((portNumber >> 8) & 0xFF);
  address[3] = static_cast<uint8_t>(portNumber & 0xFF);
  CFDataRef addressData =
      CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, address, sizeof address, kCFAllocatorNull);
  if (!addressData) {
    CFSocketInvalidate(listener);
    CFRelease(listener);
    throw StringException("Failed to create address data");
  }
  const CFSocketError bound = CFSocketSetAddress(listener, addressData);
  CFRelease(addressData);
  if (bound != kCFSocketSuccess) {
    CFSocketInvalidate(listener);
    CFRelease(listener);
    throw StringException("Failed to set socket address");
  }
  // From here on the run loop alone keeps the listening socket, for the life of the process.
  CFRelease(listener);

  if (commandTimeOutTimer) throw StringException("Timer already there");
  CFRunLoopTimerContext timerContext{0, this, nullptr, nullptr, nullptr};
  commandTimeOutTimer =
      CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kQuietInterval,
                           kQuietInterval, 0, 0, commandTimeOutRunLoopTimerCallBack, &timerContext);
  CFRunLoopAddTimer(loop, commandTimeOutTimer, kCFRunLoopCommonModes);
}

void OrvaneFirewireNetworkEncoder::socketCallBack(CFSocketRef socket, CFSocketCallBackType type,
                                                  CFDataRef, const void* data) {
  try {
    if (type == kCFSocketAcceptCallBack)
      acceptConnection(*this, *static_cast<const CFSocketNativeHandle*>(data));
    else if (type == kCFSocketDataCallBack)
      receiveBlock(*this, socket, static_cast<CFDataRef>(data));
  } catch (const std::exception& failure) {
    std::cerr << "Caught socket handler exception " << failure.what() << std::endl;
  }
}

void OrvaneFirewireNetworkEncoder::notificationCommandTimeOut() {
  if (currentRecording) stopRecording(currentRecording);
}

void socketCallBack(CFSocketRef socket, CFSocketCallBackType type, CFDataRef address,
                    const void* data, void* info) {
  static_cast<OrvaneFirewireNetworkEncoder*>(info)->socketCallBack(socket, type, address, data);
}

void commandTimeOutRunLoopTimerCallBack(CFRunLoopTimerRef, void* info) {
  static_cast<OrvaneFirewireNetworkEncoder*>(info)->notificationCommandTimeOut();
}
