// One cable box: finding it by the `device` setting (or fixed to one GUID), switching it on and
// off, and tuning it through its panel subunit or through an external program of the user's. The
// daemon makes one from the `device` setting, for the version-2 commands, and one fixed to each
// other box that a command addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/loop/event_loop.h"
#include "platform/result.h"
#include "tuner/external_changer.h"

namespace tuner {

// Logs a message about an open device: "notificationdevice<name>, message type: N", one whole
// line per call (it comes on any thread; one fwrite and fflush keep it from interleaving).
void logDeviceMessage(const avs::Device& device, avs::DeviceMessage message);

class Tuner {
 public:
  // Reads `settings` (deviceSelector, channelChangeMethod, channelChangeDelayMs, keyGapMs,
  // keyRelease, powerOffDelayMs) at each use, so that settings applied later take effect;
  // `settings`, `loop` and `devices` must outlive the tuner.
  Tuner(loop::EventLoop& loop, avs::DeviceList& devices, const config::Settings& settings);
  // A tuner for the one box with `guid`, whatever `device` selects: its selector (for messages
  // and "Cannot find device") is the GUID as "0x" and 16 hex digits.
  Tuner(loop::EventLoop& loop, avs::DeviceList& devices, const config::Settings& settings,
        uint64_t guid);
  Tuner(const Tuner&) = delete;
  Tuner& operator=(const Tuner&) = delete;

  // The device the selector names, or null. How a selector names a device (index, GUID or
  // name): the `device` setting in the man page (packaging/orvane-firewire-encoder.8). A tuner
  // fixed to a GUID finds only the device with that GUID.
  avs::Device* findDevice() const;
  const std::string& selector() const {
    return fixedGuid_ ? fixedSelector_ : settings_.deviceSelector;
  }
  const config::Settings& settings() const { return settings_; }
  loop::EventLoop& loop() const { return loop_; }

  // Opens `device` with logDeviceMessage as its message handler; each message is then also
  // handed to `also` (when given), on the thread it came on.
  platform::Status open(avs::Device& device,
                        std::function<void(avs::DeviceMessage)> also = nullptr) const;

  // Switches the selected device on or off at once: opens it, sends POWER, closes it (a box
  // that refuses the state is not noticed). Throws StringException "Cannot find device
  // '<selector>'" or "Could not open device <selector>".
  void power(bool on);
  // Makes sure an open device is on and answering before it is tuned: asks its POWER state
  // first and sends POWER ON only when it is off or does not say; after an ON, asks again
  // every 200 ms on the loop's clock until it answers (any response), for up to 5 s. A refused
  // or unanswered ON ("Could not switch on <name>: <reason>") and a box that does not come up
  // ("<name> did not come up within 5 s of POWER ON") are each one line on standard error and
  // no failure: some boxes refuse POWER and still stream, and tuning finds out on its own.
  void switchOn(avs::Device& device);
  // switchOn without holding the loop while a box boots: the polls after an ON come from a loop
  // timer, and `then` runs from it once the box answers or 5 s have passed, with the same lines
  // on standard error; inside the call when the box was on already. One wait per tuner at a
  // time: a second call, cancelSwitchOn() or the tuner's end abandons a wait (its `then` never
  // runs). `device` must stay open until then.
  void switchOn(avs::Device& device, std::function<void()> then);
  void cancelSwitchOn() { powerUpPoll_.cancel(); }
  // Whether an asynchronous switchOn waits for its box to answer.
  bool switchingOn() const { return powerUpPoll_.pending(); }
  // Opens the selected device, tunes it and closes it, also when tuning fails. Throws as
  // power() does, or as the other channelChange.
  void channelChange(const std::string& channel);
  // Tunes an open device (digit keys, the pass-through for channelChangeMethod
  // "scientific-atlanta", or the channelChangeCommand for "external") and then waits
  // channelChangeDelayMs on the loop's clock; leaves it open. Digit keys are pressed back to
  // back, unless keyGapMs puts that many milliseconds (on the loop's clock) between two keys
  // and/or keyRelease follows each press by its release; the first key the box does not accept
  // ends the tune. Throws "Channel is not an integer: <channel>" or "Failed to tune <name> to
  // channel <channel>".
  void channelChange(avs::Device& device, const std::string& channel);
  // channelChange without the wait: sends the channel to an open device and returns at once;
  // the caller waits channelChangeDelay() (on a timer, so that the loop goes on serving) before
  // it uses the box. Throws as channelChange does. The channel is not checked afterwards (see
  // the asynchronous form). With the external method the program is waited for here, blocking
  // the thread, for at most channelChangeTimeoutMs of real time: this form is for the command
  // line's actions, which run before the daemon serves.
  void sendChannel(avs::Device& device, const std::string& channel);
  // sendChannel without holding the loop: with keyGapMs the keys after the first are pressed
  // from loop timers, and the external program runs as a child process watched by the loop.
  // `then` gets null once the box is tuned, or what sendChannel would have thrown; inside the
  // call when there is nothing to wait for. One at a time per tuner: a second call,
  // cancelSendChannel() or the tuner's end abandons it (`then` never runs; a program still
  // running is killed).
  //
  // With keys or the pass-through, the tune is then checked where the box can say: it is asked
  // its channel (avc::channelStatus()); when it names another one than asked, the channel is
  // sent once more (digit keys after a pause of kRetryPause, so that the box has given up the
  // entry it took), and when it still names another, "<name> is on channel <n>, not <channel>,
  // after tuning twice" goes to standard error and the tune counts as done (the box may map
  // channels its own way). A box that does not know the question (NOT IMPLEMENTED), refuses it
  // or does not answer it is not asked again for this tuner's life; the latter two are told
  // once on standard error ("<name> does not say which channel it is on (<why>): its tunes are
  // not checked"). `device` must stay open until then.
  using Sent = std::function<void(std::exception_ptr failure)>;
  void sendChannel(avs::Device& device, const std::string& channel, Sent then);
  void cancelSendChannel();
  // The pause before digit keys are sent again to a box that names the wrong channel: longer
  // than a box waits for the next digit of an entry (the virtual box: a second).
  static constexpr auto kRetryPause = std::chrono::milliseconds(1500);
  // How long a box needs to settle after a channel change: channelChangeDelayMs, zero when that
  // is not positive.
  loop::Duration channelChangeDelay() const;

 private:
  // findDevice and open, or the StringException of power().
  avs::Device& openSelected();
  // Asks the box's POWER state and sends ON unless it is on; true when an ON was sent, so that
  // the box may be booting.
  bool sendOnUnlessOn(avs::Device& device);
  // Polls POWER STATUS until the box answers, or logs that it did not come up.
  void waitUntilAnswering(avs::Device& device);
  // The channel as digit keys, spaced and released as the settings say.
  platform::Status sendDigits(avs::Panel& panel, uint16_t channel);
  // The channel as sendChannel reads it, or the throw "Channel is not an integer: <channel>".
  static int32_t readChannel(const std::string& channel);
  // The keys or the pass-through, without a check, at once or (asynchronously) as keyGapMs says.
  void keyChannel(avs::Device& device, const std::string& channel);
  void keyChannel(avs::Device& device, const std::string& channel, Sent then);
  // Asks the box its channel; sends it once more when it differs and `retried` is false.
  void checkThen(avs::Device& device, const std::string& channel, bool retried, const Sent& then);
  // The box's channel, or nullopt when it does not say (then remembered).
  std::optional<uint16_t> askChannel(avs::Device& device);
  bool external() const { return settings_.channelChangeMethod == "external"; }
  // The program and its arguments with `channel` appended; throws "Failed to tune" (and logs
  // why) when channelChangeCommand is empty, "Channel is not an integer" unless `channel` is 1
  // to 9 decimal digits.
  std::vector<std::string> changerArguments(const std::string& name,
                                            const std::string& channel) const;
  // The external program's outcome as sendChannel reports it: null, or "Failed to tune" with
  // the reason logged.
  static std::exception_ptr changerResult(const std::string& name, const std::string& channel,
                                          const ChangerOutcome& outcome, loop::Duration timeout);
  loop::Duration changerTimeout() const;
  // One digit key (with its release when keyRelease says so).
  platform::Status pressDigit(avs::Panel& panel, char digit);
  // The asynchronous digits from `at` on, the gap after each waited on keyTimer_.
  void pressDigitsFrom(avs::Device& device, std::shared_ptr<const std::string> digits, size_t at,
                       std::string channel, Sent then);

  loop::EventLoop& loop_;
  avs::DeviceList& devices_;
  const config::Settings& settings_;
  std::optional<uint64_t> fixedGuid_;
  std::string fixedSelector_;
  loop::Timer powerUpPoll_;         // an asynchronous switchOn's polls
  loop::Timer keyTimer_;            // an asynchronous sendChannel's gap before its next key
  loop::Timer retryTimer_;          // the pause before a check's second keying
  ExternalChanger changer_;         // the asynchronous sendChannel's external program
  std::set<uint64_t> silentBoxes_;  // GUIDs of the boxes that do not say their channel
};

}  // namespace tuner
