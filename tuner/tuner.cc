// Device selection, power and channel change for one box.
#include "tuner/tuner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include "platform/avs/avc_frames.h"
#include "platform/string_exception.h"

namespace tuner {

namespace avc = avs::avc;

namespace {

// The channel as the three digit keys a box takes: "7" is 0, 0, 7.
std::string threeDigits(uint16_t channel) {
  std::string digits = std::to_string(channel);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

// One line of the external program's output on standard error.
void logLine(const std::string& line) { std::cerr << line << "\n"; }

// How often, and how long, a box that was just switched on is asked whether it is up.
constexpr auto kPowerUpPoll = std::chrono::milliseconds(200);
constexpr auto kPowerUpLimit = std::chrono::seconds(5);

int32_t clampToInt32(long value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A GUID as --list prints it: decimal digits only, within 64 bits.
std::optional<uint64_t> decimalGuid(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A GUID in hex: "0x" and 1 to 16 hex digits, or exactly 16 hex digits (shorter bare hex would
// take ordinary names such as "Cafe" for GUIDs).
std::optional<uint64_t> hexGuid(const std::string& text) {
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    digits = text.substr(2);
  else if (text.size() != 16)
    return std::nullopt;
  if (digits.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

avs::Device* withGuid(const std::vector<avs::Device*>& list, std::optional<uint64_t> guid) {
  if (!guid) return nullptr;
  for (avs::Device* device : list)
    if (device->properties().guid == *guid) return device;
  return nullptr;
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
    : loop_(loop), devices_(devices), settings_(settings), changer_(loop) {}

Tuner::Tuner(loop::EventLoop& loop, avs::DeviceList& devices, const config::Settings& settings,
             uint64_t guid)
    : loop_(loop), devices_(devices), settings_(settings), fixedGuid_(guid), changer_(loop) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(guid));
  fixedSelector_ = text;
}

avs::Device* Tuner::findDevice() const {
  const std::string& selector = settings_.deviceSelector;
  const std::vector<avs::Device*>& list = devices_.devices();
  if (fixedGuid_) return withGuid(list, fixedGuid_);
  if (selector.empty()) return nullptr;

  const char* text = selector.c_str();
  char* parseEnd = nullptr;
  const long index = std::strtol(text, &parseEnd, 10);
  const bool isNumber = parseEnd == text + selector.size();
  if (isNumber && index >= 0 && index < static_cast<long>(list.size()))
    return list[static_cast<size_t>(index)];
  // Decimal first, as --list prints it: 16 decimal digits could be either.
  if (avs::Device* device = withGuid(list, decimalGuid(selector))) return device;
  if (avs::Device* device = withGuid(list, hexGuid(selector))) return device;
  if (isNumber) return nullptr;  // a number is never a name
  for (avs::Device* device : list)
    if (device->name() == selector) return device;
  return nullptr;
}

platform::Status Tuner::open(avs::Device& device,
                             std::function<void(avs::DeviceMessage)> also) const {
  return device.open([&device, also = std::move(also)](avs::DeviceMessage message) {
    logDeviceMessage(device, message);
    if (also) also(message);
  });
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

bool Tuner::sendOnUnlessOn(avs::Device& device) {
  auto state = device.command(avc::powerStatus());
  if (state.ok() && avc::parsePowerStatus(*state) == avc::kPowerOn) return false;
  // Off, or it would not say: switch it on as always.
  const platform::Status on = device.setPower(true);
  // Some boxes refuse POWER and stream all the same: worth a line, not a failure.
  if (!on.ok())
    std::cerr << "Could not switch on " << device.name() << ": " << on.message() << "\n";
  return true;
}

void Tuner::switchOn(avs::Device& device) {
  if (sendOnUnlessOn(device)) waitUntilAnswering(device);
}

void Tuner::switchOn(avs::Device& device, std::function<void()> then) {
  powerUpPoll_.cancel();
  if (!sendOnUnlessOn(device)) {
    then();
    return;
  }
  // Any answer at all means the box is up again; a box that answers at once costs no wait.
  if (device.command(avc::powerStatus()).ok()) {
    then();
    return;
  }
  const loop::TimePoint giveUp = loop_.now() + kPowerUpLimit;
  powerUpPoll_ = loop_.every(kPowerUpPoll, [this, &device, giveUp, then = std::move(then)] {
    const bool up = device.command(avc::powerStatus()).ok();
    if (!up && loop_.now() < giveUp) return;
    if (!up) std::cerr << device.name() << " did not come up within 5 s of POWER ON\n";
    const std::function<void()> next = then;  // the timer and its callback go now
    powerUpPoll_.cancel();
    next();
  });
}

void Tuner::waitUntilAnswering(avs::Device& device) {
  loop::Clock& clock = loop_.clock();
  const loop::TimePoint giveUp = clock.now() + kPowerUpLimit;
  for (;;) {
    // Any answer at all means the box is up again.
    if (device.command(avc::powerStatus()).ok()) return;
    if (clock.now() >= giveUp) break;
    clock.sleepFor(kPowerUpPoll);
  }
  std::cerr << device.name() << " did not come up within 5 s of POWER ON\n";
}

platform::Status Tuner::sendDigits(avs::Panel& panel, uint16_t channel) {
  const int32_t gapMs = settings_.keyGapMs;
  if (gapMs <= 0 && !settings_.keyRelease) return panel.tune(channel);  // back to back, presses

  const std::string digits = threeDigits(channel);
  for (size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && gapMs > 0) loop_.clock().sleepFor(std::chrono::milliseconds(gapMs));
    // The rest would be garbage once the box refuses a key.
    if (platform::Status pressed = pressDigit(panel, digits[at]); !pressed.ok()) return pressed;
  }
  return platform::Status::success();
}

platform::Status Tuner::pressDigit(avs::Panel& panel, char digit) {
  const auto key = static_cast<uint8_t>(avc::kPanelDigit0 + (digit - '0'));
  if (platform::Status pressed = panel.passThrough(key, false); !pressed.ok()) return pressed;
  if (!settings_.keyRelease) return platform::Status::success();
  return panel.passThrough(key, true);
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
  sendChannel(device, channel);
  // The box needs this long to settle on the new channel.
  if (const loop::Duration delay = channelChangeDelay(); delay > loop::Duration::zero())
    loop_.clock().sleepFor(delay);
}

loop::Duration Tuner::channelChangeDelay() const {
  if (settings_.channelChangeDelayMs <= 0) return loop::Duration::zero();
  return std::chrono::milliseconds(settings_.channelChangeDelayMs);
}

int32_t Tuner::readChannel(const std::string& channel) {
  const char* text = channel.c_str();
  char* parseEnd = nullptr;
  const int32_t value = clampToInt32(std::strtol(text, &parseEnd, 10));
  if (parseEnd != text + channel.size())
    throw StringException("Channel is not an integer: " + channel);
  return value;
}

void Tuner::cancelSendChannel() {
  keyTimer_.cancel();
  retryTimer_.cancel();
  changer_.cancel();
}

void Tuner::sendChannel(avs::Device& device, const std::string& channel, Sent then) {
  cancelSendChannel();
  if (external()) {
    std::vector<std::string> argv;
    try {
      argv = changerArguments(device.name(), channel);
    } catch (...) {
      then(std::current_exception());
      return;
    }
    const loop::Duration timeout = changerTimeout();
    changer_.start(argv, timeout, "Channel changer for " + device.name() + ": ", logLine,
                   [name = device.name(), channel, timeout, then](const ChangerOutcome& outcome) {
                     then(changerResult(name, channel, outcome, timeout));
                   });
    return;
  }
  keyChannel(device, channel, [this, &device, channel, then](std::exception_ptr failure) {
    if (failure) {
      then(failure);
      return;
    }
    checkThen(device, channel, false, then);
  });
}

void Tuner::checkThen(avs::Device& device, const std::string& channel, bool retried,
                      const Sent& then) {
  // Read before, so it reads now.
  const auto asked = static_cast<uint16_t>(readChannel(channel) & 0xFFFF);
  const std::optional<uint16_t> on = askChannel(device);
  if (!on || *on == asked) {
    then(nullptr);
    return;
  }
  if (retried) {
    std::cerr << device.name() << " is on channel " << *on << ", not " << channel
              << ", after tuning twice\n";
    then(nullptr);
    return;
  }
  auto again = [this, &device, channel, then] {
    keyChannel(device, channel, [this, &device, channel, then](std::exception_ptr failure) {
      if (failure) {
        then(failure);
        return;
      }
      checkThen(device, channel, true, then);
    });
  };
  // The tune function takes its channel whole; digits wait until the box has given up the
  // entry it took, lest the new digits extend it.
  if (settings_.channelChangeMethod == "scientific-atlanta") {
    again();
    return;
  }
  retryTimer_ = loop_.after(kRetryPause, [this, again] {
    const std::function<void()> next = again;  // the timer and its callback go now
    retryTimer_.cancel();
    next();
  });
}

std::optional<uint16_t> Tuner::askChannel(avs::Device& device) {
  const uint64_t guid = device.properties().guid;
  if (silentBoxes_.count(guid) != 0) return std::nullopt;
  auto answer = device.command(avc::channelStatus());
  if (answer.ok())
    if (const std::optional<uint16_t> channel = avc::parseChannelStatus(*answer)) return channel;
  // Refused, not understood or unanswered: no use asking again, and no time lost on it.
  silentBoxes_.insert(guid);
  // NOT IMPLEMENTED is a plain "cannot", as most boxes may say: not worth a line. A refusal or
  // no answer is unusual enough to be told, once.
  if (!answer.ok() || avc::responseCode(*answer) != avc::kNotImplemented)
    std::cerr << device.name() << " does not say which channel it is on ("
              << (answer.ok() ? avc::responseName(*answer) : answer.message())
              << "): its tunes are not checked\n";
  return std::nullopt;
}

void Tuner::keyChannel(avs::Device& device, const std::string& channel, Sent then) {
  keyTimer_.cancel();
  const bool digitsWithGaps =
      settings_.keyGapMs > 0 && settings_.channelChangeMethod != "scientific-atlanta";
  std::shared_ptr<const std::string> digits;
  try {
    if (!digitsWithGaps) {
      keyChannel(device, channel);
      then(nullptr);
      return;
    }
    digits = std::make_shared<const std::string>(
        threeDigits(static_cast<uint16_t>(readChannel(channel) & 0xFFFF)));
  } catch (...) {
    then(std::current_exception());
    return;
  }
  pressDigitsFrom(device, std::move(digits), 0, channel, std::move(then));
}

void Tuner::pressDigitsFrom(avs::Device& device, std::shared_ptr<const std::string> digits,
                            size_t at, std::string channel, Sent then) {
  avs::Panel panel(device, 0);
  // The rest would be garbage once the box refuses a key.
  if (!pressDigit(panel, (*digits)[at]).ok()) {
    then(std::make_exception_ptr(
        StringException("Failed to tune " + device.name() + " to channel " + channel)));
    return;
  }
  if (at + 1 == digits->size()) {
    then(nullptr);
    return;
  }
  // Everything the next key needs is copied into the new callback before the old one goes.
  keyTimer_ = loop_.after(std::chrono::milliseconds(settings_.keyGapMs),
                          [this, &device, digits, at, channel, then] {
                            pressDigitsFrom(device, digits, at + 1, channel, then);
                          });
}

void Tuner::sendChannel(avs::Device& device, const std::string& channel) {
  if (!external()) {
    keyChannel(device, channel);
    return;
  }
  const std::vector<std::string> argv = changerArguments(device.name(), channel);
  const loop::Duration timeout = changerTimeout();
  const ChangerOutcome outcome =
      ExternalChanger::run(argv, timeout, "Channel changer for " + device.name() + ": ", logLine);
  if (std::exception_ptr failure = changerResult(device.name(), channel, outcome, timeout))
    std::rethrow_exception(failure);
}

void Tuner::keyChannel(avs::Device& device, const std::string& channel) {
  const int32_t value = readChannel(channel);
  avs::Panel panel(device, 0);
  platform::Status result = platform::Status::success();
  if (settings_.channelChangeMethod == "scientific-atlanta") {
    // Bits above 15 do not fit the two operand bytes and are lost.
    const uint8_t operands[4] = {static_cast<uint8_t>((value >> 8) & 0xFF),
                                 static_cast<uint8_t>(value & 0xFF), 0x00, 0x00};
    // The tune function carries the channel in its first two operand bytes.
    result = panel.passThrough(avc::kPanelTuneFunction, true, operands);
  } else {
    result = sendDigits(panel, static_cast<uint16_t>(value & 0xFFFF));
  }
  if (!result.ok())
    throw StringException("Failed to tune " + device.name() + " to channel " + channel);
}

std::vector<std::string> Tuner::changerArguments(const std::string& name,
                                                 const std::string& channel) const {
  const bool digits = !channel.empty() && channel.size() <= 9 &&
                      channel.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) throw StringException("Channel is not an integer: " + channel);
  // Split on blanks; no quoting, so that what runs is plain to see.
  std::vector<std::string> argv;
  const std::string& command = settings_.channelChangeCommand;
  size_t at = command.find_first_not_of(" \t");
  while (at != std::string::npos) {
    const size_t end = command.find_first_of(" \t", at);
    argv.push_back(command.substr(at, end - at));
    at = command.find_first_not_of(" \t", end);
  }
  if (argv.empty()) {
    std::cerr << "Cannot tune " << name
              << ": channelchangemethod is external, but channelchangecommand is not set\n";
    throw StringException("Failed to tune " + name + " to channel " + channel);
  }
  argv.push_back(channel);
  return argv;
}

std::exception_ptr Tuner::changerResult(const std::string& name, const std::string& channel,
                                        const ChangerOutcome& outcome, loop::Duration timeout) {
  if (outcome.ok()) return nullptr;
  std::cerr << "Channel changer for " << name << " failed on channel " << channel << ": "
            << outcome.reason(timeout) << "\n";
  return std::make_exception_ptr(
      StringException("Failed to tune " + name + " to channel " + channel));
}

loop::Duration Tuner::changerTimeout() const {
  return std::chrono::milliseconds(std::max(settings_.channelChangeTimeoutMs, 1));
}

}  // namespace tuner
