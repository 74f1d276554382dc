#include "app/device_listing.h"

#include <string>
#include <utility>
#include <vector>

#ifdef ORVANE_HAVE_FIREWIRE
#include "platform/avs/linux/probe.h"
#endif

namespace app {

namespace {
std::string flag(bool value) { return value ? "1" : "0"; }

using Lines = std::vector<std::pair<std::string, std::string>>;

// The device's block; `more` (a device on FireWire's card and bus) after the usual lines.
void listDevice(std::ostream& stream, size_t index, const avs::DeviceProperties& device,
                bool attached, const Lines& more) {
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
  for (const auto& [label, value] : more) stream << label << value << '\n';
  stream << '\n';
}

// What a device on FireWire has left on its card and bus; nothing for any other device.
Lines busLines([[maybe_unused]] avs::Device& device) {
#ifdef ORVANE_HAVE_FIREWIRE
  // A manager that does not answer at once is shown as unknown rather than holding up the list.
  if (auto resources = avs::linux_firewire::busResources(device, std::chrono::milliseconds(500)))
    return avs::linux_firewire::listingLines(*resources);
#endif
  return {};
}

}  // namespace

void listDevice(std::ostream& stream, size_t index, const avs::DeviceProperties& device,
                bool attached) {
  listDevice(stream, index, device, attached, {});
}

void listDevices(std::ostream& stream, const std::vector<avs::Device*>& devices) {
  for (size_t i = 0; i < devices.size(); ++i)
    listDevice(stream, i, devices[i]->properties(), devices[i]->attached(), busLines(*devices[i]));
  stream.flush();
}

}  // namespace app
