// AddSimulatedDevice: a virtual cable box in the device list.
#include "platform/avs/AVS.h"
#include "platform/avs/virtual/virtual_cable_box.h"

namespace AVS {

// Parses the options before touching the controller, so a null controller or a parse failure
// returns false with no device added.
bool AddSimulatedDevice(AVCDeviceController* controller, const std::string& options,
                        std::string* error) {
  if (!controller) {
    if (error) *error = "simulateddevice: no device controller";
    return false;
  }
  vbox::VirtualBoxOptions parsed;
  if (!vbox::parseVirtualBoxOptions(options, &parsed, error)) return false;
  // Read before addDevice, so it counts only the devices already in the array: with two there, the
  // box gets position 2.
  auto position = static_cast<unsigned>(CFArrayGetCount(controller->avcDeviceArray));
  controller->addDevice(std::make_unique<vbox::VirtualCableBox>(std::move(parsed), position));
  return true;
}

}  // namespace AVS
