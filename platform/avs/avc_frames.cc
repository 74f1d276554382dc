/*
 * Builds AV/C command frames and interprets the responses, as functions over bytes with no shared
 * state and no I/O. The status builders leave filler (0xFF, or 0x7F for POWER) in the operand
 * positions where the device puts its answer, and the matching parser reads those positions back.
 * A parser checks length, response code, subunit and opcode before it uses any operand, and a
 * mismatch gives nullopt, not a partly filled result.
 */
#include "platform/avs/avc_frames.h"

#include <algorithm>

namespace avs::avc {

Frame powerControl(uint8_t powerState) { return {kControl, kSubunitUnit, kOpPower, powerState}; }

Frame powerStatus() { return {kStatus, kSubunitUnit, kOpPower, kPowerQuery}; }

Frame passThrough(uint8_t panelId, uint8_t operationId, bool released, Bytes operands) {
  // Cut before the frame is sized, so that the allocation, the length byte and the copy agree: 300
  // operands give a 260-byte frame.
  operands = operands.first(std::min<size_t>(operands.size(), 255));
  Frame frame(5 + operands.size());
  frame[0] = kControl;
  frame[1] = subunitByte(kSubunitPanel, panelId);
  frame[2] = kOpPassThrough;
  // Bit 7 is the released flag, so the mask keeps an operation id from setting it: 0x67 released
  // becomes 0xE7.
  frame[3] = static_cast<uint8_t>((released ? kPanelReleased : 0x00) | (operationId & 0x7F));
  frame[4] = static_cast<uint8_t>(operands.size());
  std::copy(operands.begin(), operands.end(), frame.begin() + 5);
  return frame;
}

Frame channelStatus() {
  return {kStatus,
          subunitByte(kSubunitPanel, 0),
          kOpPassThrough,
          kPanelTuneFunction,
          4,
          0xFF,
          0xFF,
          0xFF,
          0xFF};
}

Frame unitInfo() { return {kStatus, kSubunitUnit, kOpUnitInfo, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }

Frame subunitInfo(uint8_t page) {
  // The page has three bits above the low nibble: page 1 gives 0x17, and page 8 wraps to page 0.
  return {kStatus, kSubunitUnit, kOpSubunitInfo, static_cast<uint8_t>((page & 0x07) << 4 | 7),
          0xFF,    0xFF,         0xFF,           0xFF};
}

Frame plugInfo() { return {kStatus, kSubunitUnit, kOpPlugInfo, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}; }

std::optional<uint8_t> responseCode(Bytes response) {
  if (response.empty()) return std::nullopt;
  return response[0];
}

// An empty response yields nullopt, which compares unequal to kAccepted, so silence counts as not
// accepted.
bool isAccepted(Bytes response) { return responseCode(response) == kAccepted; }

std::string responseName(Bytes response) {
  auto code = responseCode(response);
  if (!code) return "no response";
  switch (*code) {
    case kNotImplemented:
      return "NOT IMPLEMENTED";
    case kAccepted:
      return "ACCEPTED";
    case kRejected:
      return "REJECTED";
    case kInTransition:
      return "IN TRANSITION";
    case kStable:
      return "STABLE";
    case kChanged:
      return "CHANGED";
    case kInterim:
      return "INTERIM";
    default:
      return "response code " + hex(response.first(1));
  }
}

bool answers(Bytes response, Bytes command) {
  // Byte 0 is left out because it holds a ctype in one frame and a response code in the other; an
  // INTERIM therefore matches too.
  return response.size() >= 3 && command.size() >= 3 && response[1] == command[1] &&
         response[2] == command[2];
}

namespace {
// A STABLE response to the unit with `opcode` and at least `length` bytes.
bool stableUnitResponse(Bytes response, uint8_t opcode, size_t length) {
  // The size test must come first, as it guards the indexing; callers pass at least 4, which
  // covers bytes 0 to 2.
  return response.size() >= length && response[0] == kStable && response[1] == kSubunitUnit &&
         response[2] == opcode;
}
}  // namespace

std::optional<UnitInfo> parseUnitInfo(Bytes r) {
  if (!stableUnitResponse(r, kOpUnitInfo, 8)) return std::nullopt;
  UnitInfo info;
  info.unitType = r[4] >> 3;
  info.unitId = r[4] & 0x07;
  info.companyId = uint32_t{r[5]} << 16 | uint32_t{r[6]} << 8 | r[7];
  return info;
}

std::optional<std::vector<SubunitEntry>> parseSubunitInfo(Bytes r) {
  if (!stableUnitResponse(r, kOpSubunitInfo, 8)) return std::nullopt;
  std::vector<SubunitEntry> entries;
  for (size_t i = 4; i < 8; ++i) {
    // An empty slot is skipped, not taken as the end, so entries after it still count.
    if (r[i] == 0xFF) continue;
    entries.push_back({static_cast<uint8_t>(r[i] >> 3), static_cast<uint8_t>(r[i] & 0x07)});
  }
  return entries;
}

std::optional<PlugInfo> parsePlugInfo(Bytes r) {
  // Byte 3 must repeat the 0x00 sent by plugInfo(), or the four counts would not be the ones asked
  // for.
  if (!stableUnitResponse(r, kOpPlugInfo, 8) || r[3] != 0x00) return std::nullopt;
  return PlugInfo{r[4], r[5], r[6], r[7]};
}

std::optional<uint8_t> parsePowerStatus(Bytes r) {
  if (!stableUnitResponse(r, kOpPower, 4)) return std::nullopt;
  return r[3];
}

std::optional<uint16_t> parseChannelStatus(Bytes r) {
  // The mask ignores the released bit, so 0x67 and 0xE7 both pass. Seven bytes are needed to reach
  // r[6], and the length byte must itself claim two data bytes.
  if (r.size() < 7 || r[0] != kStable || r[1] != subunitByte(kSubunitPanel, 0) ||
      r[2] != kOpPassThrough || (r[3] & 0x7F) != kPanelTuneFunction || r[4] < 2)
    return std::nullopt;
  return static_cast<uint16_t>(r[5] << 8 | r[6]);
}

std::string hex(Bytes frame) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(frame.size() * 3);
  for (uint8_t byte : frame) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace avs::avc
