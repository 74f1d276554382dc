// One recording: the open and powered device, its stream and the capture file.
#include "recording/recording.h"

#include "platform/string_exception.h"

namespace recording {

Recording::Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize)
    : tuner_(tuner), device_(device), capture_(ringSize) {
  if (!tuner_.open(device_).ok()) throw StringException("Could not open device " + device_.name());
  (void)device_.setPower(true).ok();  // as with power(): a refusal is not noticed
}

Recording::~Recording() {
  // The stream first: once it is gone no packet can reach the file.
  stream_.reset();
  device_.close();
  capture_.close();
}

void Recording::start(const std::string& channel, const std::string& fileName) {
  tune(channel);

  avs::StreamHandlers handlers;
  handlers.onPackets = [this](std::span<const uint8_t> packets) { capture_.write(packets); };
  handlers.onMessage = [this](avs::StreamMessage message, uint32_t count) {
    capture_.count(message, count);
  };
  platform::Result<std::unique_ptr<avs::Stream>> stream = device_.createStream(0, handlers);
  if (!stream.ok()) throw StringException("Could not create MPEGReceiver");
  stream_ = std::move(stream.value());

  if (!capture_.open(fileName)) throw StringException("Cannot open file '" + fileName + "'");
  capture_.resetTotal();
  startStream();
}

void Recording::tune(const std::string& channel) {
  if (channel.empty()) return;
  tuner_.channelChange(device_, channel);
}

void Recording::switchTo(const std::string& channel, const std::string& fileName) {
  // The capture thread touches the file only while the stream runs.
  if (stream_) stream_->stop();
  capture_.close();

  tune(channel);

  if (!capture_.open(fileName)) throw StringException("Unable to open " + fileName);
  if (stream_) startStream();
}

void Recording::startStream() {
  const platform::Status started = stream_->start();
  if (!started.ok())
    throw StringException("Could not start the stream of " + device_.name() + ": " +
                          started.message());
}

}  // namespace recording
