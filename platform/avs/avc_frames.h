// AV/C command frames: the builders of the commands the device services send, and the judges of
// the responses. Shared by every backend, so that all devices are spoken to alike.
//
// A frame is byte 0 the ctype (commands) or response code (responses), byte 1 the subunit
// (`type << 3 | id`, 0xFF the unit itself), byte 2 the opcode, then the operands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace avs::avc {

// An owned frame; the builders return one, the judges read any byte span.
using Frame = std::vector<uint8_t>;
using Bytes = std::span<const uint8_t>;

// Command types (byte 0 of a command).
constexpr uint8_t kControl = 0x00;
constexpr uint8_t kStatus = 0x01;
constexpr uint8_t kSpecificInquiry = 0x02;
constexpr uint8_t kNotify = 0x03;
constexpr uint8_t kGeneralInquiry = 0x04;

// Response codes (byte 0 of a response).
constexpr uint8_t kNotImplemented = 0x08;
constexpr uint8_t kAccepted = 0x09;
constexpr uint8_t kRejected = 0x0A;
constexpr uint8_t kInTransition = 0x0B;
constexpr uint8_t kStable = 0x0C;  // also IMPLEMENTED
constexpr uint8_t kChanged = 0x0D;
constexpr uint8_t kInterim = 0x0F;

// Subunit types, and the byte that addresses the unit itself.
constexpr uint8_t kSubunitMonitor = 0x00;
constexpr uint8_t kSubunitTape = 0x04;
constexpr uint8_t kSubunitTuner = 0x05;
constexpr uint8_t kSubunitPanel = 0x09;
constexpr uint8_t kSubunitUnit = 0xFF;
constexpr uint8_t subunitByte(uint8_t type, uint8_t id) {
  return static_cast<uint8_t>(type << 3 | (id & 0x07));
}

// Opcodes.
constexpr uint8_t kOpPlugInfo = 0x02;
constexpr uint8_t kOpUnitInfo = 0x30;
constexpr uint8_t kOpSubunitInfo = 0x31;
constexpr uint8_t kOpPassThrough = 0x7C;
constexpr uint8_t kOpPower = 0xB2;

// POWER states: the operand of a POWER control, and of a POWER status query.
constexpr uint8_t kPowerOn = 0x70;
constexpr uint8_t kPowerOff = 0x60;
constexpr uint8_t kPowerQuery = 0x7F;

// Panel operation ids (byte 3 of PASS THROUGH; bit 7 set means released).
constexpr uint8_t kPanelDigit0 = 0x20;  // digits 0..9 are 0x20..0x29
constexpr uint8_t kPanelDigit9 = 0x29;
constexpr uint8_t kPanelTuneFunction = 0x67;
constexpr uint8_t kPanelReleased = 0x80;

// POWER control to the unit: `00 ff b2 <state>` (0x70 on, 0x60 off).
Frame powerControl(uint8_t powerState);
// POWER status to the unit: `01 ff b2 7f`.
Frame powerStatus();
// PASS THROUGH to panel `panelId`: `00 <48|id> 7c <released<<7|op> <len> <operands...>`, with
// at most 255 operands (more are cut off, and the length byte says 255).
Frame passThrough(uint8_t panelId, uint8_t operationId, bool released, Bytes operands = {});
// The tune function's STATUS form, to panel 0: `01 48 7c 67 04 ff ff ff ff`. A box that can say
// answers STABLE with its current channel in the first two data bytes, as the tune's operands
// carry it (`0c 48 7c 67 04 <hi> <lo> ..`); NOT IMPLEMENTED, REJECTED or no answer: it cannot.
// What the virtual box speaks; still to be confirmed on real boxes.
Frame channelStatus();
// UNIT INFO: `01 ff 30 ff ff ff ff ff`.
Frame unitInfo();
// SUBUNIT INFO of `page`: `01 ff 31 <page<<4|7> ff ff ff ff`.
Frame subunitInfo(uint8_t page = 0);
// PLUG INFO (serial bus plugs): `01 ff 02 00 ff ff ff ff`.
Frame plugInfo();

// The response code of a response, or nullopt for an empty one.
std::optional<uint8_t> responseCode(Bytes response);
bool isAccepted(Bytes response);
// The response code's name ("ACCEPTED", "REJECTED", "NOT IMPLEMENTED", ...), for messages;
// "no response" for an empty frame and the code in hex for one that has no name.
std::string responseName(Bytes response);
// Whether a response answers `command`: same subunit and opcode.
bool answers(Bytes response, Bytes command);

struct UnitInfo {
  uint8_t unitType = 0;
  uint8_t unitId = 0;
  uint32_t companyId = 0;
};
// Parses a STABLE answer to unitInfo(); nullopt for anything else.
std::optional<UnitInfo> parseUnitInfo(Bytes response);

struct SubunitEntry {
  uint8_t type = 0;
  uint8_t maxId = 0;  // the subunits of this type have ids 0..maxId
};
// Parses a STABLE answer to subunitInfo(); the listed entries (0xFF entries are empty slots).
std::optional<std::vector<SubunitEntry>> parseSubunitInfo(Bytes response);

struct PlugInfo {
  uint8_t isochronousInputs = 0;
  uint8_t isochronousOutputs = 0;
  uint8_t externalInputs = 0;
  uint8_t externalOutputs = 0;
};
// Parses a STABLE answer to plugInfo().
std::optional<PlugInfo> parsePlugInfo(Bytes response);

// Parses a STABLE answer to powerStatus(): the power state byte (0x70 on, 0x60 off).
std::optional<uint8_t> parsePowerStatus(Bytes response);

// Parses a STABLE answer to channelStatus() from panel 0: the channel; nullopt for anything else
// (another code, another subunit, opcode or operation, fewer than two data bytes).
std::optional<uint16_t> parseChannelStatus(Bytes response);

// Lowercase hex bytes separated by single spaces, e.g. "00 ff b2 70".
std::string hex(Bytes frame);

}  // namespace avs::avc
