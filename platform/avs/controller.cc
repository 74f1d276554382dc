// The device controller: its device list, its buses, and its teardown.
#include <algorithm>

#include "platform/avs/AVS.h"
#include "platform/avs/backend.h"
#ifdef ORVANE_HAVE_FIREWIRE
#include "platform/avs/firewire_bus.h"
#endif

namespace AVS {

IOReturn CreateAVCDeviceController(AVCDeviceController** ppController,
                                   AVCDeviceControllerNotification notification, void* refCon,
                                   AVCDeviceMessageNotification /*globalMessageNotification*/) {
  // The device-wide message callback is not supported: every open supplies its own.
  if (!ppController) return kIOReturnBadArgument;
  auto* controller = new AVCDeviceController(notification, refCon);
  *ppController = controller;
#ifdef ORVANE_HAVE_FIREWIRE
  // The caller's pointer is already set by now, so a device reported while the bus attaches finds
  // it filled in.
  linux_firewire::attachBus(*controller);
#endif
  return kIOReturnSuccess;
}

IOReturn DestroyAVCDeviceController(AVCDeviceController* controller) {
  delete controller;
  return kIOReturnSuccess;
}

// With null callbacks the array holds bare pointers: it neither retains nor frees the devices,
// which devices_ owns. The run loop is that of the thread that creates the controller.
AVCDeviceController::AVCDeviceController(AVCDeviceControllerNotification notification, void* refCon)
    : avcDeviceArray(CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr)),
      notification_(notification),
      refCon_(refCon),
      runLoop_(CFRunLoopGetCurrent()) {}

AVCDeviceController::~AVCDeviceController() {
  // Buses first, so that no backend thread adds, removes or reports a device during teardown.
  buses_.clear();
  for (auto& device : devices_) device->shutDown();
  devices_.clear();
  CFRelease(avcDeviceArray);
}

AVCDevice* AVCDeviceController::addDevice(std::unique_ptr<backend::Device> backendDevice) {
  if (!backendDevice) return nullptr;
  devices_.push_back(std::make_unique<AVCDevice>(*this, std::move(backendDevice)));
  AVCDevice* device = devices_.back().get();
  device->isAttached = 1;
  device->discoverCapabilities();
  // Appended after discovery, so that a listed device is complete, and before the notification, so
  // that the callback finds it in the array.
  CFArrayAppendValue(avcDeviceArray, device);
  if (notification_) notification_(this, refCon_, device);
  return device;
}

// Takes the device off the array but leaves it in devices_, so pointers held by users stay valid
// until the controller is destroyed. A device that is not listed is ignored and gets no message.
void AVCDeviceController::removeDevice(AVCDevice* device) {
  for (CFIndex i = 0, n = CFArrayGetCount(avcDeviceArray); i < n; ++i) {
    if (CFArrayGetValueAtIndex(avcDeviceArray, i) != device) continue;
    CFArrayRemoveValueAtIndex(avcDeviceArray, i);
    // Cleared before the message is posted, so that the callback sees the device as detached.
    device->isAttached = 0;
    device->postMessage(kAVCDeviceMessageRemoved, nullptr);
    return;
  }
}

void AVCDeviceController::addBus(std::unique_ptr<Bus> bus) {
  if (bus) buses_.push_back(std::move(bus));
}

}  // namespace AVS
