// The encoder object's life, device selection, the device listing and the device notifications.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "recording/recording.h"

namespace {

// One whole line in one stdio call: notifications come on the device services' threads, and a
// FILE is locked per call, so their lines never interleave with other output.
void writeWholeLine(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

std::string flag(AVS::UInt8 value) { return value ? "1" : "0"; }

}  // namespace

OrvaneFirewireNetworkEncoder::OrvaneFirewireNetworkEncoder()
    : deviceController(nullptr),
      channelChangeDelay(10000),
      powerOffDelay(120000),
      portNumber(6969),
      deviceSelector("0"),
      currentRecording(nullptr),
      powerOffTimer(nullptr),
      commandTimeOutTimer(nullptr),
      powerOffDevice(nullptr) {
  // Each open of a device supplies its own message callback, so none is installed here.
  AVS::CreateAVCDeviceController(&deviceController, myAVCDeviceControllerNotification, this,
                                 nullptr);
  if (deviceController == nullptr) throw StringException("CreateAVCDeviceController failed");
}

OrvaneFirewireNetworkEncoder::~OrvaneFirewireNetworkEncoder() {
  // The recording first: it still uses its device, which the controller owns.
  delete currentRecording;
  currentRecording = nullptr;
  AVS::DestroyAVCDeviceController(deviceController);
  deviceController = nullptr;
  cancelPowerOff();
  // Nothing of the encoder may be called back once it is gone.
  if (commandTimeOutTimer != nullptr) {
    CFRunLoopTimerInvalidate(commandTimeOutTimer);
    CFRelease(commandTimeOutTimer);
    commandTimeOutTimer = nullptr;
  }
}

AVS::AVCDevice* OrvaneFirewireNetworkEncoder::findDevice() {
  const CFIndex count = CFArrayGetCount(deviceController->avcDeviceArray);
  if (deviceSelector.empty()) return nullptr;

  const char* text = deviceSelector.c_str();
  char* parseEnd = nullptr;
  const long index = std::strtol(text, &parseEnd, 10);
  if (parseEnd == text + deviceSelector.size()) {
    // A number is always an index, never a name.
    if (index < 0 || index >= count) return nullptr;
    return static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(deviceController->avcDeviceArray, index)));
  }
  for (CFIndex i = 0; i < count; ++i) {
    auto* device = static_cast<AVS::AVCDevice*>(
        const_cast<void*>(CFArrayGetValueAtIndex(deviceController->avcDeviceArray, i)));
    if (deviceSelector == device->deviceName) return device;
  }
  return nullptr;
}

void OrvaneFirewireNetworkEncoder::listFirewireDevices(std::ostream& stream) {
  const CFIndex count = CFArrayGetCount(deviceController->avcDeviceArray);
  for (CFIndex i = 0; i < count; ++i) {
    const auto* device = static_cast<const AVS::AVCDevice*>(
        CFArrayGetValueAtIndex(deviceController->avcDeviceArray, i));
    // Values are converted here, so that whatever format flags the stream carries do not matter.
    const std::pair<const char*, std::string> lines[] = {
        {"deviceName:", device->deviceName},
        {"vendorName:", device->vendorName},
        {"guid:", std::to_string(device->guid)},
        {"vendorID:", std::to_string(device->vendorID)},
        {"modelID:", std::to_string(device->modelID)},
        {"isAttached:", flag(device->isAttached)},
        {"supportsFCP:", flag(device->supportsFCP)},
        {"hasTapeSubunit:", flag(device->hasTapeSubunit)},
        {"hasMonitorOrTunerSubunit:", flag(device->hasMonitorOrTunerSubunit)},
        {"subUnits:", std::to_string(device->subUnits)},
        {"numInputPlugs:", std::to_string(device->numInputPlugs)},
        {"numOutputPlugs:", std::to_string(device->numOutputPlugs)},
        {"capabilitiesDiscovered:", flag(device->capabilitiesDiscovered)},
        {"isDVDevice:", flag(device->isDVDevice)},
        {"isDVCProDevice:", flag(device->isDVCProDevice)},
        {"dvMode:", std::to_string(unsigned{device->dvMode})},
        {"isMPEGDevice:", flag(device->isMPEGDevice)},
        {"mpegMode:", std::to_string(unsigned{device->mpegMode})},
    };
    stream << "[Device " << std::to_string(i) << "]\n";
    for (const auto& [label, value] : lines) stream << label << value << std::endl;
    stream << std::endl;
  }
}

int OrvaneFirewireNetworkEncoder::notificationController(AVS::AVCDeviceController*,
                                                         AVS::AVCDevice* device) {
  writeWholeLine(stdout, std::string("notificationcontroller ") + device->deviceName + "\n");
  return 0;
}

int OrvaneFirewireNetworkEncoder::notificationDevice(AVS::AVCDevice* device, uint32_t messageType,
                                                     void*) {
  writeWholeLine(stdout, std::string("notificationdevice") + device->deviceName +
                             ", message type: " + std::to_string(messageType) + "\n");
  return 0;
}

int myAVCDeviceControllerNotification(AVS::AVCDeviceController* controller, void* context,
                                      AVS::AVCDevice* device) {
  return static_cast<OrvaneFirewireNetworkEncoder*>(context)->notificationController(controller,
                                                                                     device);
}

int myAVCDeviceMessageNotification(AVS::AVCDevice* device, uint32_t messageType,
                                   void* messageParameter, void* context) {
  return static_cast<OrvaneFirewireNetworkEncoder*>(context)->notificationDevice(
      device, messageType, messageParameter);
}
