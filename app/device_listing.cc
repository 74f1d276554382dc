#include "app/device_listing.h"

#include <string>
#include <utility>

namespace app {

namespace {
std::string flag(bool value) { return value ? "1" : "0"; }
}  // namespace

void listDevice(std::ostream& stream, size_t index, const avs::DeviceProperties& device,
                bool attached) {
  // Values are converted here, so that whatever format flags the stream carries do not matter.
  const std::pair<const char*, std::string> lines[] = {
      {"deviceName:", device.deviceName},
      {"vendorName:", device.vendorName},
      {"guid:", std::to_string(device.guid)},
      {"vendorID:", std::to_string(device.vendorID)},
      {"modelID:", std::to_string(device.modelID)},
      {"isAttached:", flag(attached)},
      {"supportsFCP:", flag(device.supportsFCP)},
      {"hasTapeSubunit:", flag(device.hasTapeSubunit)},
      {"hasMonitorOrTunerSubunit:", flag(device.hasMonitorOrTunerSubunit)},
      {"subUnits:", std::to_string(device.subUnits)},
      {"numInputPlugs:", std::to_string(device.numInputPlugs)},
      {"numOutputPlugs:", std::to_string(device.numOutputPlugs)},
      {"capabilitiesDiscovered:", flag(device.capabilitiesDiscovered)},
      {"isDVDevice:", flag(device.isDVDevice)},
      {"isDVCProDevice:", flag(device.isDVCProDevice)},
      {"dvMode:", std::to_string(unsigned{device.dvMode})},
      {"isMPEGDevice:", flag(device.isMPEGDevice)},
      {"mpegMode:", std::to_string(unsigned{device.mpegMode})},
  };
  stream << "[Device " << std::to_string(index) << "]\n";
  for (const auto& [label, value] : lines) stream << label << value << '\n';
  stream << '\n';
}

void listDevices(std::ostream& stream, const std::vector<avs::Device*>& devices) {
  for (size_t i = 0; i < devices.size(); ++i)
    listDevice(stream, i, devices[i]->properties(), devices[i]->attached());
  stream.flush();
}

}  // namespace app
