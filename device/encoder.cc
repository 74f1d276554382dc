// Placeholder until the encoder object lands.
#include "device/orvane_firewire_network_encoder.h"

OrvaneFirewireNetworkEncoder::OrvaneFirewireNetworkEncoder()
    : deviceController(nullptr), channelChangeDelay(10000), powerOffDelay(120000),
      portNumber(6969), deviceSelector("0"), currentRecording(nullptr), powerOffTimer(nullptr),
      commandTimeOutTimer(nullptr), powerOffDevice(nullptr) {}
OrvaneFirewireNetworkEncoder::~OrvaneFirewireNetworkEncoder() {}
AVS::AVCDevice* OrvaneFirewireNetworkEncoder::findDevice() { return nullptr; }
void OrvaneFirewireNetworkEncoder::listFirewireDevices(std::ostream&) {}
int OrvaneFirewireNetworkEncoder::notificationController(AVS::AVCDeviceController*,
                                                         AVS::AVCDevice*) {
  return 0;
}
int OrvaneFirewireNetworkEncoder::notificationDevice(AVS::AVCDevice*, uint32_t, void*) {
  return 0;
}
