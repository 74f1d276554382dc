// The device list: the devices in the order they came, the buses that find them, and the
// teardown that stops everything before freeing it.
#include <algorithm>

#include "platform/avs/avs.h"
#include "platform/avs/backend.h"

namespace avs {

DeviceList::DeviceList(loop::EventLoop& loop, std::function<void(Device&)> onAdded)
    : loop_(loop), onAdded_(std::move(onAdded)) {}

DeviceList::~DeviceList() {
  // Buses first, so that no backend thread adds, removes or reports a device during teardown.
  buses_.clear();
  attached_.clear();
  everyDevice_.clear();
}

Device& DeviceList::add(std::unique_ptr<backend::Device> backendDevice) {
  everyDevice_.push_back(std::unique_ptr<Device>(new Device(std::move(backendDevice))));
  Device& device = *everyDevice_.back();
  device.discoverCapabilities();
  attached_.push_back(&device);
  if (onAdded_) onAdded_(device);
  return device;
}

void DeviceList::remove(Device& device) {
  auto it = std::find(attached_.begin(), attached_.end(), &device);
  if (it == attached_.end()) return;
  attached_.erase(it);
  device.attached_ = false;
  device.postMessage(DeviceMessage::kRemoved);
}

void DeviceList::addBus(std::unique_ptr<Bus> bus) {
  if (bus) buses_.push_back(std::move(bus));
}

}  // namespace avs
