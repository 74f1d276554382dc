// Receiver streams: start, stop, and their ends (by their user, or with their device).
#include <algorithm>

#include "platform/avs/avs.h"
#include "platform/avs/backend.h"

namespace avs {

Stream::Stream(Device& device, std::unique_ptr<StreamHandlers> handlers,
               std::unique_ptr<backend::Stream> backend)
    : device_(&device), handlers_(std::move(handlers)), backend_(std::move(backend)) {}

Stream::~Stream() {
  stop();
  if (device_) {
    auto& streams = device_->streams_;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }
  // The backend stream goes first: its destruction ends every call into the handlers.
  backend_.reset();
}

Status Stream::start() {
  if (running_) return Status::success();
  if (!device_) return Status::failure("the stream's device has gone");
  if (!device_->isOpen()) return Status::failure(device_->name() + " is not open");
  Status started = backend_->start();
  if (started.ok()) running_ = true;
  return started;
}

void Stream::stop() {
  if (!running_) return;
  backend_->stop();
  running_ = false;
}

void Stream::detach() {
  stop();
  backend_.reset();
  device_ = nullptr;
}

}  // namespace avs
