// AVCDevice: identity and capabilities, open and close, AV/C commands, messages.
#include <algorithm>
#include <cstring>

#include "platform/avs/AVS.h"
#include "platform/avs/avc_frames.h"
#include "platform/avs/backend.h"

namespace AVS {

namespace {

void copyText(char (&field)[256], const std::string& text) {
  size_t length = std::min(text.size(), sizeof(field) - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// The error for a response that is not ACCEPTED.
IOReturn refusal(const avc::Frame& response) {
  auto code = avc::responseCode(response);
  if (code == avc::kNotImplemented) return kIOReturnUnsupported;
  if (code == avc::kRejected) return kIOReturnNotPermitted;
  return kIOReturnError;
}

}  // namespace

AVCDevice::AVCDevice(AVCDeviceController& controller, std::unique_ptr<backend::Device> device)
    : controller_(controller), backend_(std::move(device)) {
  backend::Identity identity = backend_->identity();
  guid = identity.guid;
  copyText(deviceName, identity.deviceName);
  copyText(vendorName, identity.vendorName);
  vendorID = identity.vendorID;
  modelID = identity.modelID;
  supportsFCP = identity.supportsFCP ? 1 : 0;
}

AVCDevice::~AVCDevice() { shutDown(); }

// Asks the unit what it is made of. UNIT INFO goes first as the probe: a device that does not
// answer it is asked nothing more (one time-out rather than three) and keeps zeros.
// The stream format is judged from the subunits, since no format query is sent: a unit with an
// isochronous output plug is an MPEG-2 TS device unless it has a tape subunit, in which case
// it is taken for a DV deck or camcorder. The mode fields stay 0.
void AVCDevice::discoverCapabilities() {
  if (!supportsFCP) return;
  avc::Frame response;
  auto ask = [&](const avc::Frame& command) {
    response.clear();
    return backend_->transact(command, response) == kIOReturnSuccess;
  };
  if (!ask(avc::unitInfo()) || !avc::parseUnitInfo(response)) return;

  bool haveSubunits = false;
  if (ask(avc::subunitInfo(0))) {
    if (auto entries = avc::parseSubunitInfo(response)) {
      haveSubunits = true;
      for (const auto& entry : *entries) {
        subUnits += entry.maxId + 1u;
        if (entry.type == avc::kSubunitTape) hasTapeSubunit = 1;
        if (entry.type == avc::kSubunitMonitor || entry.type == avc::kSubunitTuner)
          hasMonitorOrTunerSubunit = 1;
      }
    }
  }
  bool havePlugs = false;
  if (ask(avc::plugInfo())) {
    if (auto plugs = avc::parsePlugInfo(response)) {
      havePlugs = true;
      numInputPlugs = plugs->isochronousInputs;
      numOutputPlugs = plugs->isochronousOutputs;
    }
  }
  capabilitiesDiscovered = haveSubunits && havePlugs ? 1 : 0;
  if (numOutputPlugs > 0) {
    if (hasTapeSubunit)
      isDVDevice = 1;
    else
      isMPEGDevice = 1;
  }
}

IOReturn AVCDevice::openDevice(AVCDeviceMessageNotification notification, void* refCon) {
  if (opened_) return kIOReturnExclusiveAccess;
  if (!isAttached) return kIOReturnNotAttached;
  IOReturn result = backend_->open();
  if (result != kIOReturnSuccess) return result;
  std::lock_guard<std::mutex> lock(messageMutex_);
  opened_ = true;
  messageNotification_ = notification;
  messageRefCon_ = refCon;
  return kIOReturnSuccess;
}

IOReturn AVCDevice::closeDevice() {
  if (!opened_) return kIOReturnNotOpen;
  // A stream of a closed device delivers nothing; the caller still destroys it.
  for (auto& stream : streams_) StopAVCDeviceStream(stream.get());
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    opened_ = false;
    messageNotification_ = nullptr;
    messageRefCon_ = nullptr;
  }
  backend_->close();
  return kIOReturnSuccess;
}

IOReturn AVCDevice::SetPowerState(UInt8 powerState) {
  avc::Frame response(512);
  UInt32 length = static_cast<UInt32>(response.size());
  avc::Frame command = avc::powerControl(powerState);
  IOReturn result =
      AVCCommand(command.data(), static_cast<UInt32>(command.size()), response.data(), &length);
  if (result != kIOReturnSuccess) return result;
  response.resize(length);
  return avc::isAccepted(response) ? kIOReturnSuccess : refusal(response);
}

IOReturn AVCDevice::AVCCommand(const UInt8* command, UInt32 commandLength, UInt8* response,
                               UInt32* responseLength) {
  if (!opened_) return kIOReturnNotOpen;
  if (!command || commandLength < 3 || !response || !responseLength) return kIOReturnBadArgument;
  avc::Frame reply;
  IOReturn result = backend_->transact(avc::Frame(command, command + commandLength), reply);
  if (result != kIOReturnSuccess) return result;
  if (reply.empty()) return kIOReturnError;
  // A response longer than the caller's buffer is cut to fit; its length says so.
  UInt32 length = std::min<UInt32>(*responseLength, static_cast<UInt32>(reply.size()));
  std::memcpy(response, reply.data(), length);
  *responseLength = length;
  return kIOReturnSuccess;
}

void AVCDevice::postMessage(UInt32 messageType, void* messageArgument) {
  AVCDeviceMessageNotification notification;
  void* refCon;
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    if (!opened_ || !messageNotification_) return;
    notification = messageNotification_;
    refCon = messageRefCon_;
  }
  // Called without the lock, so that the callback may close the device.
  notification(this, messageType, messageArgument, refCon);
}

void AVCDevice::shutDown() {
  while (!streams_.empty()) DestroyAVCDeviceStream(streams_.back().get());
  if (opened_) closeDevice();
}

}  // namespace AVS
