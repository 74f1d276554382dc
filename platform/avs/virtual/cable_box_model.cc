/*
 * Answers AV/C command frames as a cable box would, keeping power and channel state between them.
 * respond() adds the current time and calls respondAt(), which tries the known commands in turn
 * and answers NOT IMPLEMENTED when none fits. Panel keys go on to panelKey(), which judges timing
 * and releases, and digits from there to enterDigit(), which builds the channel number.
 * respondAt() holds the mutex throughout, so those two helpers run under it and must not lock it
 * again.
 */
#include "platform/avs/virtual/cable_box_model.h"

#include <algorithm>
#include <utility>

#include "platform/avs/avc_frames.h"

namespace vbox {

namespace {

using namespace avs::avc;

constexpr uint8_t kUnit = kSubunitUnit;
constexpr uint8_t kPanel0 = subunitByte(kSubunitPanel, 0);
constexpr uint8_t kTuner0 = subunitByte(kSubunitTuner, 0);
constexpr auto kDigitWindow = std::chrono::seconds(1);

// The command echoed with `code` in place of its ctype.
std::vector<uint8_t> withCode(std::span<const uint8_t> command, uint8_t code) {
  // At least one byte, so that the code has a place even when the command is empty.
  std::vector<uint8_t> frame(std::max<size_t>(command.size(), 1));
  std::copy(command.begin(), command.end(), frame.begin());
  frame[0] = code;
  return frame;
}

}  // namespace

CableBoxModel::CableBoxModel(bool rejectPanel)
    : CableBoxModel(BoxModes{.rejectPanel = rejectPanel}) {}

CableBoxModel::CableBoxModel(const BoxModes& modes) : modes_(modes) {}

std::vector<uint8_t> CableBoxModel::respond(std::span<const uint8_t> command) {
  return respondAt(command, std::chrono::steady_clock::now());
}

std::vector<uint8_t> CableBoxModel::respondAt(std::span<const uint8_t> command,
                                              std::chrono::steady_clock::time_point now) {
  if (command.size() < 3) return withCode(command, kNotImplemented);
  const uint8_t ctype = command[0], subunit = command[1], opcode = command[2];
  const size_t operands = command.size() - 3;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before any branch, so a key or a POWER OFF sent during the boot changes nothing.
  if (now < silentUntil_) return {};  // still booting: the frame goes unanswered

  if (subunit == kUnit && opcode == kOpPower && operands == 1) {
    if (ctype == kControl) {
      if (command[3] != kPowerOn && command[3] != kPowerOff) return withCode(command, kRejected);
      // Compared before the state is overwritten: ON to a box already on starts no new boot.
      const bool switchedOn = !poweredOn_ && command[3] == kPowerOn;
      poweredOn_ = command[3] == kPowerOn;
      // The ON itself is answered; the boot that follows is not.
      if (switchedOn) silentUntil_ = now + modes_.powerUp;
      return withCode(command, kAccepted);
    }
    if (ctype == kStatus && command[3] == kPowerQuery)
      return {kStable, kUnit, kOpPower, poweredOn_ ? kPowerOn : kPowerOff};
  }

  if (ctype == kStatus && subunit == kUnit && opcode == kOpUnitInfo && operands == 5) {
    // A tuner unit, id 0, with our company ID.
    return {kStable,
            kUnit,
            kOpUnitInfo,
            0x07,
            kTuner0,
            static_cast<uint8_t>(kCompanyId >> 16),
            static_cast<uint8_t>(kCompanyId >> 8),
            static_cast<uint8_t>(kCompanyId)};
  }

  if (ctype == kStatus && subunit == kUnit && opcode == kOpSubunitInfo && operands == 5) {
    // The page is the high nibble: 0x07 asks for page 0, 0x17 for page 1.
    if ((command[3] >> 4) != 0) return withCode(command, kRejected);  // only page 0 exists
    return {kStable, kUnit, kOpSubunitInfo, command[3], kPanel0, kTuner0, 0xFF, 0xFF};
  }

  if (ctype == kStatus && subunit == kUnit && opcode == kOpPlugInfo && operands == 5 &&
      command[3] == 0x00) {
    return {kStable, kUnit, kOpPlugInfo, 0x00, 0, 1, 0, 0};  // one isochronous output plug
  }

  // Without channelStatus the query matches no branch and ends as NOT IMPLEMENTED.
  if (ctype == kStatus && subunit == kPanel0 && opcode == kOpPassThrough && operands >= 2 &&
      (command[3] & 0x7F) == kPanelTuneFunction && modes_.channelStatus) {
    return {kStable,
            kPanel0,
            kOpPassThrough,
            kPanelTuneFunction,
            0x04,
            static_cast<uint8_t>(channel_ >> 8),
            static_cast<uint8_t>(channel_),
            0x00,
            0x00};
  }

  if (ctype == kControl && subunit == kPanel0 && opcode == kOpPassThrough && operands >= 2) {
    const uint8_t operation = command[3] & 0x7F;
    const bool released = command[3] & kPanelReleased;
    const size_t dataLength = command[4];
    // FCP carries whole quadlets: up to three zero bytes may pad the frame to the next one.
    const bool padded =
        command.size() % 4 == 0 && operands > 2 + dataLength && operands - (2 + dataLength) < 4;
    // Four data bytes make a 9-byte frame with 6 operands. Padded to 12 bytes it has 9, which is 3
    // over and still accepted.
    if (operands != 2 + dataLength && !padded) return withCode(command, kRejected);
    if (modes_.rejectPanel) return withCode(command, kRejected);
    return panelKey(command, operation, released, now);
  }

  return withCode(command, kNotImplemented);
}

std::vector<uint8_t> CableBoxModel::panelKey(std::span<const uint8_t> command, uint8_t operation,
                                             bool released, TimePoint now) {
  const bool isDigit = operation >= kPanelDigit0 && operation <= kPanelDigit9;
  if (!isDigit && operation != kPanelTuneFunction) return withCode(command, kNotImplemented);
  // The channel is read from command[5] and command[6], so two data bytes must be there.
  if (operation == kPanelTuneFunction && command[4] < 2) return withCode(command, kRejected);

  // Every key event counts for the gap, the ones the box drops too.
  const bool tooSoon = anyKeyYet_ && now - lastKeyEvent_ < modes_.keyGap;
  anyKeyYet_ = true;
  lastKeyEvent_ = now;
  // Any key event ends a pending press; the old value is kept just long enough to match a release
  // against it.
  const int pressedBefore = pressedDigit_;
  pressedDigit_ = -1;

  if (operation == kPanelTuneFunction) {
    channel_ = uint32_t{command[5]} << 8 | command[6];
    entry_ = 0;
    // Back to the clock's epoch, so that the next digit normally falls outside the window and
    // starts a new number.
    lastDigit_ = {};
    return withCode(command, kAccepted);
  }
  const int digit = operation - kPanelDigit0;
  if (!released) {
    if (tooSoon) return withCode(command, kAccepted);  // taken, and lost
    if (modes_.keyRelease)
      pressedDigit_ = digit;
    else
      enterDigit(static_cast<uint8_t>(digit), now);
  } else if (modes_.keyRelease && pressedBefore == digit) {
    enterDigit(static_cast<uint8_t>(digit), now);
  }
  return withCode(command, kAccepted);
}

void CableBoxModel::enterDigit(uint8_t digit, TimePoint now) {
  // Measured from the previous digit, not the first: keys at 0, 900 and 1800 ms form one number. A
  // gap of exactly one second still joins.
  if (now - lastDigit_ > kDigitWindow) {
    entry_ = 0;
    entryDigits_ = 0;
    // Hands the finished entry's mark on and clears it for the new one.
    previousDropped_ = std::exchange(entryDropped_, false);
  }
  // Set for dropped digits too, so they keep the entry open.
  lastDigit_ = now;
  ++entryDigits_;
  // With dropDigit 2, keying 123 three times gives 13, 123, 13. The count is at least 1 here, so 0
  // never matches.
  if (entryDigits_ == modes_.dropDigit && (modes_.dropAlways || !previousDropped_)) {
    entryDropped_ = true;  // taken, and lost
    return;
  }
  // The channel follows every digit: 1, 2, 3 tunes 1, then 12, then 123.
  entry_ = entry_ * 10 + digit;
  channel_ = entry_;
}

bool CableBoxModel::poweredOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poweredOn_;
}

uint32_t CableBoxModel::channel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_;
}

}  // namespace vbox
