// Device selection, power and channel change for one box.
#include "tuner/tuner.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/string_exception.h"

namespace tuner {

namespace {

// The tune function of the pass-through, with its channel in the first two operand bytes.
constexpr uint8_t kTuneFunctionOperation = 0x67;

int32_t clampToInt32(long value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

void logDeviceMessage(const avs::Device& device, avs::DeviceMessage message) {
  // Messages come on the backends' threads, and a FILE is locked per call: one call per line
  // keeps them from interleaving with other output.
  const std::string line = "notificationdevice" + device.name() +
                           ", message type: " + std::to_string(static_cast<uint32_t>(message)) +
                           "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Tuner::Tuner(loop::EventLoop& loop, avs::DeviceList& devices, const config::Settings& settings)
    : loop_(loop), devices_(devices), settings_(settings) {}

avs::Device* Tuner::findDevice() const {
  const std::string& selector = settings_.deviceSelector;
  const std::vector<avs::Device*>& list = devices_.devices();
  if (selector.empty()) return nullptr;

  const char* text = selector.c_str();
  char* parseEnd = nullptr;
  const long index = std::strtol(text, &parseEnd, 10);
  if (parseEnd == text + selector.size()) {
    // A number is always an index, never a name.
    if (index < 0 || index >= static_cast<long>(list.size())) return nullptr;
    return list[static_cast<size_t>(index)];
  }
  for (avs::Device* device : list)
    if (device->name() == selector) return device;
  return nullptr;
}

platform::Status Tuner::open(avs::Device& device) const {
  return device.open([&device](avs::DeviceMessage message) { logDeviceMessage(device, message); });
}

avs::Device& Tuner::openSelected() {
  avs::Device* device = findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + selector() + "'");
  if (!open(*device).ok()) throw StringException("Could not open device " + selector());
  return *device;
}

void Tuner::power(bool on) {
  avs::Device& device = openSelected();
  // A box that refuses the state is not noticed: there is nothing better to do about it here.
  (void)device.setPower(on).ok();
  device.close();
}

void Tuner::channelChange(const std::string& channel) {
  avs::Device& device = openSelected();
  try {
    channelChange(device, channel);
  } catch (...) {
    device.close();
    throw;
  }
  device.close();
}

void Tuner::channelChange(avs::Device& device, const std::string& channel) {
  const char* text = channel.c_str();
  char* parseEnd = nullptr;
  const int32_t value = clampToInt32(std::strtol(text, &parseEnd, 10));
  if (parseEnd != text + channel.size())
    throw StringException("Channel is not an integer: " + channel);

  avs::Panel panel(device, 0);
  platform::Status result = platform::Status::success();
  if (settings_.channelChangeMethod == "scientific-atlanta") {
    // Bits above 15 do not fit the two operand bytes and are lost.
    const uint8_t operands[4] = {static_cast<uint8_t>((value >> 8) & 0xFF),
                                 static_cast<uint8_t>(value & 0xFF), 0x00, 0x00};
    result = panel.passThrough(kTuneFunctionOperation, true, operands);
  } else {
    result = panel.tune(static_cast<uint16_t>(value & 0xFFFF));
  }
  if (!result.ok())
    throw StringException("Failed to tune " + device.name() + " to channel " + channel);

  // The box needs this long to settle on the new channel.
  if (settings_.channelChangeDelayMs > 0)
    loop_.clock().sleepFor(std::chrono::milliseconds(settings_.channelChangeDelayMs));
}

}  // namespace tuner
