// The recording lifecycle: opening and powering the device, tuning, the receiver stream, the
// output file, the end timer and switching; and the encoder's startRecording and stopRecording.
#include "recording/recording.h"

#include <cstdio>
#include <memory>

using Recording = OrvaneFirewireNetworkEncoder::Recording;

namespace {

// One millisecond short of seven days: the longest duration that gets an end timer.
constexpr uint64_t kLongestTimedRecordingMs = 604799999;

}  // namespace

Recording::Recording(OrvaneFirewireNetworkEncoder& owner, AVS::AVCDevice* recordedDevice)
    : encoder(owner),
      device(recordedDevice),
      stream(nullptr),
      endTimer(nullptr),
      file(nullptr),
      fileName(),
      packetCount(0),
      dclOverrunCount(0),
      badPacketCount(0),
      circularBufferSize(-1),
      bufferPosition(0),
      bytesWritten(0),
      fileBytesWritten(0),
      fileBuffer(new char[kFileBufferSize]) {
  if (device->openDevice(myAVCDeviceMessageNotification, &encoder) != 0)
    throw StringException(std::string("Could not open device ") + device->deviceName);
  device->SetPowerState(AVS::kAVCPowerStateOn);
}

Recording::~Recording() { end(); }

void Recording::start(std::string channel, int64_t durationMs, std::string name,
                      std::string /*further*/, int64_t ringSize) {
  circularBufferSize = ringSize;
  tune(channel);

  stream = device->CreateMPEGReceiverForDevicePlug(
      0, nullptr, this, MPEGReceiverMessageReceivedProc, this, nullptr, 2000, 6);
  if (stream == nullptr) throw StringException("Could not create MPEGReceiver");

  file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) throw StringException("Cannot open file '" + name + "'");
  std::setvbuf(file, fileBuffer.get(), _IOFBF, kFileBufferSize);
  fileName = name;
  bufferPosition = 0;
  bytesWritten.store(0);
  fileBytesWritten.store(0);

  // The handler must be in place, and the counters reset, before the first packet can come.
  stream->pMPEGReceiver->registerExtendedDataPushCallback(MPEGPacketDataStoreHandler, this);
  device->StartAVCDeviceStream(stream);

  // One unsigned comparison covers both bounds: 0 and negative durations wrap to huge values.
  if (static_cast<uint64_t>(durationMs) - 1u <= kLongestTimedRecordingMs - 1u) {
    CFRunLoopTimerContext context = {0, this, nullptr, nullptr, nullptr};
    endTimer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + static_cast<double>(durationMs) * 0.001,
        0, 0, 0, endRecordingRunLoopTimerCallBack, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), endTimer, kCFRunLoopCommonModes);
  }
}

void Recording::tune(std::string channel) {
  if (channel.empty()) return;
  encoder.channelChange(device, channel);
}

void Recording::switchTo(std::string channel, std::string name) {
  // The capture thread touches the file only while the stream runs.
  if (stream != nullptr) device->StopAVCDeviceStream(stream);
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
    fileName.clear();
  }

  tune(channel);

  file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) throw StringException("Unable to open " + name);
  std::setvbuf(file, fileBuffer.get(), _IOFBF, kFileBufferSize);
  fileName = name;
  // The new file is a file of its own: its size counts from 0 and a ring starts at offset 0,
  // so that its next write lies at fileBytesWritten modulo the ring size.
  fileBytesWritten.store(0);
  bufferPosition = 0;

  if (stream != nullptr) device->StartAVCDeviceStream(stream);
}

void Recording::end() {
  // Stopping and destroying the stream first guarantees no callback runs while the rest goes.
  if (stream != nullptr) {
    device->StopAVCDeviceStream(stream);
    device->DestroyAVCDeviceStream(stream);
    stream = nullptr;
  }
  if (endTimer != nullptr) {
    CFRunLoopTimerInvalidate(endTimer);
    CFRelease(endTimer);
    endTimer = nullptr;
  }
  device->closeDevice();
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
    fileName.clear();
  }
}

void OrvaneFirewireNetworkEncoder::startRecording(std::string channel, int64_t durationMs,
                                                  std::string name, std::string further,
                                                  int64_t ringSize) {
  AVS::AVCDevice* device = findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + deviceSelector + "'");

  if (currentRecording != nullptr) {
    std::fputs("A recording already in progress, ending it now!\n", stderr);
    delete currentRecording;
    currentRecording = nullptr;
  }
  cancelPowerOff();

  // A failed start deletes the half-built recording, which ends it (stream, device, file).
  auto recording = std::make_unique<Recording>(*this, device);
  recording->start(channel, durationMs, name, further, ringSize);
  currentRecording = recording.release();
}

void OrvaneFirewireNetworkEncoder::stopRecording(Recording* recording) {
  AVS::AVCDevice* device = recording->device;
  bool wasCurrent = recording == currentRecording;
  delete recording;
  if (wasCurrent)
    currentRecording = nullptr;
  else
    std::fputs("Cannot remove recording\n", stderr);
  armPowerOff(device);
}

void endRecordingRunLoopTimerCallBack(CFRunLoopTimerRef, void* info) {
  auto* recording = static_cast<Recording*>(info);
  // Ending the recording invalidates and releases this very timer; the run loop allows that.
  recording->encoder.stopRecording(recording);
}
