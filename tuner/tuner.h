// One cable box: finding it by the `device` setting, switching it on and off, and tuning it
// through its panel subunit. Made once today, from the `device` setting; nothing in it assumes
// there is only one.
#pragma once

#include <string>

#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/loop/event_loop.h"
#include "platform/result.h"

namespace tuner {

// Logs a message about an open device: "notificationdevice<name>, message type: N", one whole
// line per call (it comes on any thread; one fwrite and fflush keep it from interleaving).
void logDeviceMessage(const avs::Device& device, avs::DeviceMessage message);

class Tuner {
 public:
  // Reads `settings` (deviceSelector, channelChangeMethod, channelChangeDelayMs,
  // powerOffDelayMs) at each use, so that settings applied later take effect; `settings`,
  // `loop` and `devices` must outlive the tuner.
  Tuner(loop::EventLoop& loop, avs::DeviceList& devices, const config::Settings& settings);
  Tuner(const Tuner&) = delete;
  Tuner& operator=(const Tuner&) = delete;

  // The device the selector names, or null: an all-digit selector (as strtol reads it) is
  // always an index into the list, anything else a device name; an empty one names nothing.
  avs::Device* findDevice() const;
  const std::string& selector() const { return settings_.deviceSelector; }
  const config::Settings& settings() const { return settings_; }
  loop::EventLoop& loop() const { return loop_; }

  // Opens `device` with logDeviceMessage as its message handler.
  platform::Status open(avs::Device& device) const;

  // Switches the selected device on or off at once: opens it, sends POWER, closes it (a box
  // that refuses the state is not noticed). Throws StringException "Cannot find device
  // '<selector>'" or "Could not open device <selector>".
  void power(bool on);
  // Opens the selected device, tunes it and closes it, also when tuning fails. Throws as
  // power() does, or as the other channelChange.
  void channelChange(const std::string& channel);
  // Tunes an open device (Tune, or the pass-through for channelChangeMethod
  // "scientific-atlanta") and then waits channelChangeDelayMs on the loop's clock; leaves it
  // open. Throws "Channel is not an integer: <channel>" or "Failed to tune <name> to channel
  // <channel>".
  void channelChange(avs::Device& device, const std::string& channel);

 private:
  // findDevice and open, or the StringException of power().
  avs::Device& openSelected();

  loop::EventLoop& loop_;
  avs::DeviceList& devices_;
  const config::Settings& settings_;
};

}  // namespace tuner
