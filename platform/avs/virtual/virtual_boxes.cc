#include "platform/avs/virtual/virtual_boxes.h"

#include "platform/avs/virtual/virtual_cable_box.h"

namespace avs {

platform::Status addVirtualBox(DeviceList& devices, const std::string& options) {
  vbox::VirtualBoxOptions parsed;
  std::string error;
  if (!vbox::parseVirtualBoxOptions(options, &parsed, &error))
    return platform::Status::failure(error);
  // The box keeps the list's time, so that a virtual clock drives its timed modes.
  parsed.now = [&clock = devices.loop().clock()] { return clock.now(); };
  auto position = static_cast<unsigned>(devices.devices().size());
  devices.add(std::make_unique<vbox::VirtualCableBox>(std::move(parsed), position));
  return platform::Status::success();
}

}  // namespace avs
