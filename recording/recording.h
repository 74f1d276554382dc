// One running capture from a FireWire device into one output file: the open device, its
// receiver stream, the file and an optional end timer, and the counters the capture path keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

class OrvaneFirewireNetworkEncoder::Recording {
 public:
  OrvaneFirewireNetworkEncoder& encoder;  // whose stopRecording the end timer calls
  AVS::AVCDevice* device;                 // not owned; opened by the constructor, closed by end
  AVS::AVCDeviceStream* stream;           // owned, or null
  CFRunLoopTimerRef endTimer;             // owned, or null
  FILE* file;                             // owned, or null
  std::string fileName;                   // name of the open file; empty when none is open
  uint32_t packetCount;                   // packets received; wraps
  int32_t dclOverrunCount;
  int32_t badPacketCount;
  int64_t circularBufferSize;  // > 0: the file is a ring of this size
  int64_t bufferPosition;      // write offset inside the ring
  // Bytes written since start, across switches. Written by the capture thread, read whole by
  // the run-loop thread.
  std::atomic<int64_t> bytesWritten;
  // Bytes written to the current file since it was opened (what GET_FILE_SIZE reports for it).
  std::atomic<int64_t> fileBytesWritten;
  // The output file's stream buffer, handed to each file as it is opened: made here, on the
  // run-loop thread, so that the capture path never allocates, and larger than the default so
  // that capture costs one write(2) per 64 KiB rather than per 4 KiB.
  static constexpr size_t kFileBufferSize = 64 * 1024;
  std::unique_ptr<char[]> fileBuffer;

  // Opens the device and powers it on; throws "Could not open device <name>".
  Recording(OrvaneFirewireNetworkEncoder& encoder, AVS::AVCDevice* device);
  // Ends the recording.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Tunes, creates the receiver, opens the file ("wb"), starts the stream, and arms the end
  // timer for 1 <= durationMs <= 604799999. Throws "Could not create MPEGReceiver", "Cannot open
  // file '<name>'" or the tuning failure; the caller then deletes the recording.
  void start(std::string channel, int64_t durationMs, std::string fileName, std::string further,
             int64_t circularBufferSize);
  // Retunes unless the channel is empty.
  void tune(std::string channel);
  // Stops the stream, closes the file, tunes, opens the new file and restarts the stream. The
  // new file's count (fileBytesWritten) and ring position start at 0; bytesWritten goes on.
  // Throws "Unable to open <name>" or the tuning failure, leaving the stream stopped, no file.
  void switchTo(std::string channel, std::string fileName);
  // Releases stream, end timer, device and file, in that order.
  void end();

  // Capture path (receiver thread): writes a batch of 188-byte packets into the plain or
  // circular file. 0, or 0xE00002BC after "Error writing capture file" on a refused write.
  int32_t notificationMPEGPacketData(uint32_t count, uint32_t** packets, uint32_t, uint32_t,
                                     uint32_t, uint32_t);
  // Add n to badPacketCount / dclOverrunCount (wrapping).
  void badPackets(int32_t n);
  void dclOverruns(int32_t n);
};

// The receiver's data callback: context is the Recording.
int32_t MPEGPacketDataStoreHandler(uint32_t tsPacketCount, uint32_t** ppBuf, void* context,
                                   uint32_t isochHeader, uint32_t cipHeader0, uint32_t cipHeader1,
                                   uint32_t fireWireTimeStamp);
// The receiver's message callback: counts overruns (2) and bad packets (4) on the Recording.
void MPEGReceiverMessageReceivedProc(uint32_t message, uint32_t param1, uint32_t param2,
                                     void* context);
// The end timer fired: stops the recording (info) through its encoder.
void endRecordingRunLoopTimerCallBack(CFRunLoopTimerRef timer, void* info);
