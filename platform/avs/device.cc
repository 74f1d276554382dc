// A device: identity and capabilities, open and close, AV/C commands, messages, streams.
#include <algorithm>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"
#include "platform/avs/backend.h"

namespace avs {

Device::Device(std::unique_ptr<backend::Device> backend) : backend_(std::move(backend)) {
  backend::Identity identity = backend_->identity();
  properties_.guid = identity.guid;
  properties_.deviceName = identity.deviceName;
  properties_.vendorName = identity.vendorName;
  properties_.vendorID = identity.vendorID;
  properties_.modelID = identity.modelID;
  properties_.supportsFCP = identity.supportsFCP;
}

Device::~Device() {
  // Streams held by their users outlive the device: they are left inert.
  for (Stream* stream : streams_) stream->detach();
  streams_.clear();
  close();
}

// Asks the unit what it is made of. UNIT INFO goes first as the probe: a device that does not
// answer it is asked nothing more (one time-out rather than three) and keeps zeros.
// The stream format is judged from the subunits, since no format query is sent: a unit with an
// isochronous output plug is an MPEG-2 TS device unless it has a tape subunit, in which case
// it is taken for a DV deck or camcorder. The mode fields stay 0.
void Device::discoverCapabilities() {
  DeviceProperties& p = properties_;
  if (!p.supportsFCP) return;
  auto unit = backend_->transact(avc::unitInfo());
  if (!unit.ok() || !avc::parseUnitInfo(*unit)) return;

  bool haveSubunits = false;
  if (auto answer = backend_->transact(avc::subunitInfo(0)); answer.ok()) {
    if (auto entries = avc::parseSubunitInfo(*answer)) {
      haveSubunits = true;
      for (const auto& entry : *entries) {
        p.subUnits += entry.maxId + 1u;
        if (entry.type == avc::kSubunitTape) p.hasTapeSubunit = true;
        if (entry.type == avc::kSubunitMonitor || entry.type == avc::kSubunitTuner)
          p.hasMonitorOrTunerSubunit = true;
      }
    }
  }
  bool havePlugs = false;
  if (auto answer = backend_->transact(avc::plugInfo()); answer.ok()) {
    if (auto plugs = avc::parsePlugInfo(*answer)) {
      havePlugs = true;
      p.numInputPlugs = plugs->isochronousInputs;
      p.numOutputPlugs = plugs->isochronousOutputs;
    }
  }
  p.capabilitiesDiscovered = haveSubunits && havePlugs;
  if (p.numOutputPlugs > 0) {
    if (p.hasTapeSubunit)
      p.isDVDevice = true;
    else
      p.isMPEGDevice = true;
  }
}

Status Device::open(std::function<void(DeviceMessage)> onMessage) {
  if (open_) return Status::failure(name() + " is open already");
  if (!attached_) return Status::failure(name() + " has left the bus");
  Status opened = backend_->open();
  if (!opened.ok()) return opened;
  std::lock_guard<std::mutex> lock(messageMutex_);
  open_ = true;
  onMessage_ = std::move(onMessage);
  return Status::success();
}

void Device::close() {
  if (!open_) return;
  // A stream of a closed device delivers nothing; its user still destroys it.
  for (Stream* stream : streams_) stream->stop();
  std::function<void(DeviceMessage)> doomed;
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    open_ = false;
    doomed = std::move(onMessage_);
    onMessage_ = nullptr;
  }
  backend_->close();
}

Status Device::setPower(bool on) {
  auto response = command(avc::powerControl(on ? avc::kPowerOn : avc::kPowerOff));
  if (!response.ok()) return response.status();
  if (!avc::isAccepted(*response))
    return Status::failure("POWER was not accepted: " + avc::responseName(*response));
  return Status::success();
}

Result<avc::Frame> Device::command(std::span<const uint8_t> frame) {
  if (!open_) return Status::failure(name() + " is not open");
  if (frame.size() < 3) return Status::failure("an AV/C frame has at least 3 bytes");
  auto response = backend_->transact(frame);
  if (!response.ok()) return response;
  if (response->empty()) return Status::failure(name() + " sent an empty AV/C response");
  return response;
}

Result<std::unique_ptr<Stream>> Device::createStream(unsigned plug, StreamHandlers handlers) {
  if (!open_) return Status::failure(name() + " is not open");
  auto owned = std::make_unique<StreamHandlers>(std::move(handlers));
  auto backendStream = backend_->createStream(plug, *owned);
  if (!backendStream.ok()) return backendStream.status();
  std::unique_ptr<Stream> stream(
      new Stream(*this, std::move(owned), std::move(backendStream.value())));
  streams_.push_back(stream.get());
  return stream;
}

void Device::postMessage(DeviceMessage message) {
  std::function<void(DeviceMessage)> onMessage;
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    if (!open_ || !onMessage_) return;
    onMessage = onMessage_;
  }
  // Called without the lock, so that the callback may close the device.
  onMessage(message);
}

}  // namespace avs
