// One running capture from a box into one output file at a time: the open device, its receiver
// stream and the capture file. Made and ended by the Recorder (recorder.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/avs/avs.h"
#include "recording/capture.h"
#include "tuner/tuner.h"

namespace recording {

class Recording {
 public:
  // Opens `device` and powers it on; throws StringException "Could not open device <name>".
  // `ringSize` > 0 records into a ring of that size (BUFFER), otherwise into plain files.
  Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize);
  // Ends the recording: the stream first (no packet comes afterwards), then the device, then
  // the file.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Tunes (unless `channel` is empty), creates the stream, opens `fileName` ("wb") and starts
  // the stream. Throws "Could not create MPEGReceiver", "Cannot open file '<name>'", "Could not
  // start the stream of <device>: <reason>" or the tuning failure; the caller then destroys the
  // recording, which nothing may go on calling recording.
  void start(const std::string& channel, const std::string& fileName);
  // Retunes, unless `channel` is empty.
  void tune(const std::string& channel);
  // Stops the stream, closes the file, tunes, opens `fileName` ("wb") and restarts the stream.
  // The new file's count and ring position start at 0; bytesWritten goes on. Throws "Unable to
  // open <name>" or the tuning failure (leaving the stream stopped and no file open), or "Could
  // not start the stream of <device>: <reason>".
  void switchTo(const std::string& channel, const std::string& fileName);

  avs::Device& device() const { return device_; }
  // The open file's name; empty when none is open.
  const std::string& fileName() const { return capture_.fileName(); }
  // Bytes written since start, across switches (GET_SIZE).
  int64_t bytesWritten() const { return capture_.bytesWritten(); }
  // Bytes written to the current file (GET_FILE_SIZE).
  int64_t fileBytesWritten() const { return capture_.fileBytesWritten(); }
  // > 0: the ring size; -1 (or any value <= 0): plain files.
  int64_t circularBufferSize() const { return capture_.ringSize(); }
  // Whether the stream is delivering.
  bool streaming() const { return stream_ != nullptr && stream_->running(); }
  const CaptureFile& capture() const { return capture_; }

 private:
  void startStream();

  tuner::Tuner& tuner_;
  avs::Device& device_;
  CaptureFile capture_;
  std::unique_ptr<avs::Stream> stream_;
};

}  // namespace recording
