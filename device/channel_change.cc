// Channel tuning through the device's panel subunit, by Tune or by the pass-through.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "platform/runloop/sleep.h"

namespace {

// The tune function of the pass-through, with its channel in the first two operand bytes.
constexpr AVS::UInt8 kTuneFunctionOperation = 0x67;

int32_t clampToInt32(long value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

void OrvaneFirewireNetworkEncoder::channelChange(AVS::AVCDevice* device, std::string channel) {
  AVS::PanelSubunitController panel(device, 0);

  const char* text = channel.c_str();
  char* parseEnd = nullptr;
  const int32_t value = clampToInt32(std::strtol(text, &parseEnd, 10));
  if (parseEnd != text + channel.size())
    throw StringException("Channel is not an integer: " + channel);

  AVS::IOReturn result;
  if (channelChangeMethod == "scientific-atlanta") {
    // Bits above 15 do not fit the two operand bytes and are lost.
    const AVS::UInt8 operands[4] = {static_cast<AVS::UInt8>((value >> 8) & 0xFF),
                                    static_cast<AVS::UInt8>(value & 0xFF), 0x00, 0x00};
    result = panel.PassThrough(kTuneFunctionOperation, true, 4, operands);
  } else {
    result = panel.Tune(static_cast<AVS::UInt16>(value & 0xFFFF));
  }
  if (result != 0)
    throw StringException("Failed to tune " + std::string(device->deviceName) + " to channel " +
                          channel);

  // The box needs this long to settle on the new channel. The whole delay is slept, also when
  // its microseconds do not fit in 32 bits.
  if (channelChangeDelay > 0) SleepMicroseconds(uint64_t(channelChangeDelay) * 1000);
}

void OrvaneFirewireNetworkEncoder::channelChange(std::string channel) {
  AVS::AVCDevice* device = findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + deviceSelector + "'");
  if (device->openDevice(myAVCDeviceMessageNotification, this) != 0)
    throw StringException("Could not open device " + deviceSelector);
  try {
    channelChange(device, channel);
  } catch (...) {
    device->closeDevice();
    throw;
  }
  device->closeDevice();
}
