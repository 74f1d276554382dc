#include "platform/avs/virtual/cable_box_model.h"

namespace vbox {

namespace {

constexpr uint8_t kControl = 0x00, kStatus = 0x01;
constexpr uint8_t kNotImplemented = 0x08, kAccepted = 0x09, kRejected = 0x0A, kStable = 0x0C;
constexpr uint8_t kUnit = 0xFF, kPanel0 = 0x48, kTuner0 = 0x28;
constexpr uint8_t kOpPlugInfo = 0x02, kOpUnitInfo = 0x30, kOpSubunitInfo = 0x31,
                  kOpPassThrough = 0x7C, kOpPower = 0xB2;
constexpr uint8_t kPowerOn = 0x70, kPowerOff = 0x60, kPowerQuery = 0x7F;
constexpr uint8_t kDigit0 = 0x20, kDigit9 = 0x29, kTuneFunction = 0x67;
constexpr auto kDigitWindow = std::chrono::seconds(1);

std::vector<uint8_t> withCode(std::vector<uint8_t> frame, uint8_t code) {
  frame[0] = code;
  return frame;
}

}  // namespace

CableBoxModel::CableBoxModel(bool rejectPanel) : rejectPanel_(rejectPanel) {}

std::vector<uint8_t> CableBoxModel::respond(const std::vector<uint8_t>& command) {
  return respondAt(command, std::chrono::steady_clock::now());
}

std::vector<uint8_t> CableBoxModel::respondAt(const std::vector<uint8_t>& command,
                                              std::chrono::steady_clock::time_point now) {
  if (command.size() < 3) {
    std::vector<uint8_t> response = command;
    if (response.empty()) response.push_back(0);
    return withCode(std::move(response), kNotImplemented);
  }
  const uint8_t ctype = command[0], subunit = command[1], opcode = command[2];
  const size_t operands = command.size() - 3;
  std::lock_guard<std::mutex> lock(mutex_);

  if (subunit == kUnit && opcode == kOpPower && operands == 1) {
    if (ctype == kControl) {
      if (command[3] != kPowerOn && command[3] != kPowerOff) return withCode(command, kRejected);
      poweredOn_ = command[3] == kPowerOn;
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
    if ((command[3] >> 4) != 0) return withCode(command, kRejected);  // only page 0 exists
    return {kStable, kUnit, kOpSubunitInfo, command[3], kPanel0, kTuner0, 0xFF, 0xFF};
  }

  if (ctype == kStatus && subunit == kUnit && opcode == kOpPlugInfo && operands == 5 &&
      command[3] == 0x00) {
    return {kStable, kUnit, kOpPlugInfo, 0x00, 0, 1, 0, 0};  // one isochronous output plug
  }

  if (ctype == kControl && subunit == kPanel0 && opcode == kOpPassThrough && operands >= 2) {
    const uint8_t operation = command[3] & 0x7F;
    const bool released = command[3] & 0x80;
    const size_t dataLength = command[4];
    if (operands != 2 + dataLength) return withCode(command, kRejected);
    if (rejectPanel_) return withCode(command, kRejected);
    if (operation >= kDigit0 && operation <= kDigit9) {
      if (!released) {
        if (now - lastDigit_ > kDigitWindow) entry_ = 0;
        entry_ = entry_ * 10 + (operation - kDigit0);
        channel_ = entry_;
        lastDigit_ = now;
      }
      return withCode(command, kAccepted);
    }
    if (operation == kTuneFunction) {
      if (dataLength < 2) return withCode(command, kRejected);
      channel_ = uint32_t{command[5]} << 8 | command[6];
      entry_ = 0;
      lastDigit_ = {};
      return withCode(command, kAccepted);
    }
  }

  return withCode(command, kNotImplemented);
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
