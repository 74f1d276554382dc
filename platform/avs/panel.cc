// The panel subunit: remote-control keys sent as PASS THROUGH commands.
#include <string>

#include "platform/avs/avc_frames.h"
#include "platform/avs/avs.h"

namespace avs {

Status Panel::tune(uint16_t channel) {
  std::string digits = std::to_string(channel);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  for (char digit : digits) {
    Status pressed = passThrough(static_cast<uint8_t>(avc::kPanelDigit0 + (digit - '0')), false);
    if (!pressed.ok()) return pressed;  // the box refused: the rest would be garbage
  }
  return Status::success();
}

Status Panel::passThrough(uint8_t operation, bool released, std::span<const uint8_t> operands) {
  if (operands.size() > 255) return Status::failure("PASS THROUGH takes at most 255 operand bytes");
  auto response = device_.command(avc::passThrough(id_, operation, released, operands));
  if (!response.ok()) return response.status();
  if (avc::isAccepted(*response)) return Status::success();
  return Status::failure("PASS THROUGH was not accepted: " + avc::responseName(*response));
}

}  // namespace avs
