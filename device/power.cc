// Switching the device on and off: at once, and the delayed power-off after a recording.
#include <iostream>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

void OrvaneFirewireNetworkEncoder::power(bool on) {
  AVS::AVCDevice* device = findDevice();
  if (device == nullptr) throw StringException("Cannot find device '" + deviceSelector + "'");
  if (device->openDevice(myAVCDeviceMessageNotification, this) != 0)
    throw StringException("Could not open device " + deviceSelector);
  // A box that refuses the state is not noticed: there is nothing better to do about it here.
  device->SetPowerState(on ? AVS::kAVCPowerStateOn : AVS::kAVCPowerStateOff);
  device->closeDevice();
}

void OrvaneFirewireNetworkEncoder::armPowerOff(AVS::AVCDevice* device) {
  // A pending power-off keeps its device and its time; a spent one blocks arming until the next
  // recording's start releases it.
  if (powerOffTimer != nullptr) return;
  powerOffDevice = device;
  const CFAbsoluteTime fireDate = CFAbsoluteTimeGetCurrent() + double(powerOffDelay) * 0.001;
  CFRunLoopTimerContext context = {0, this, nullptr, nullptr, nullptr};
  powerOffTimer = CFRunLoopTimerCreate(kCFAllocatorDefault, fireDate, 0, 0, 0,
                                       powerOffRunLoopTimerCallBack, &context);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), powerOffTimer, kCFRunLoopCommonModes);
}

void OrvaneFirewireNetworkEncoder::cancelPowerOff() {
  if (powerOffTimer == nullptr) return;
  CFRunLoopTimerInvalidate(powerOffTimer);
  CFRelease(powerOffTimer);
  powerOffTimer = nullptr;
}

void OrvaneFirewireNetworkEncoder::notificationPowerOff() {
  if (currentRecording != nullptr) {
    // Dropped: the recording's own stop arms a new power-off.
    std::cerr << "Cannot power off " << powerOffDevice->deviceName
              << " due to recording in progress\n";
  } else {
    if (powerOffDevice->openDevice(myAVCDeviceMessageNotification, this) != 0) {
      // The timer stays held (spent) until the next recording's start releases it.
      std::cerr << "Could not open device to power it off: " << powerOffDevice->deviceName
                << std::endl;
      return;
    }
    powerOffDevice->SetPowerState(AVS::kAVCPowerStateOff);
    powerOffDevice->closeDevice();
  }
  cancelPowerOff();
  powerOffDevice = nullptr;
}

void powerOffRunLoopTimerCallBack(CFRunLoopTimerRef, void* info) {
  static_cast<OrvaneFirewireNetworkEncoder*>(info)->notificationPowerOff();
}
