// The panel subunit: remote-control keys sent as PASS THROUGH commands.
#include <string>

#include "platform/avs/AVS.h"
#include "platform/avs/avc_frames.h"

namespace AVS {

PanelSubunitController::PanelSubunitController(AVCDevice* device, UInt8 subunitID)
    : device_(device), subunitID_(subunitID) {}

IOReturn PanelSubunitController::Tune(UInt16 channel) {
  std::string digits = std::to_string(channel);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  for (char digit : digits) {
    IOReturn result =
        PassThrough(static_cast<UInt8>(avc::kPanelDigit0 + (digit - '0')), false, 0, nullptr);
    if (result != kIOReturnSuccess) return result;  // the box refused: the rest would be garbage
  }
  return kIOReturnSuccess;
}

IOReturn PanelSubunitController::PassThrough(UInt8 operationID, bool stateFlag,
                                             UInt32 operandLength, const UInt8* operands) {
  if (!device_) return kIOReturnBadArgument;
  if (operandLength > 255 || (operandLength > 0 && !operands)) return kIOReturnBadArgument;
  avc::Frame command = avc::passThrough(subunitID_, operationID, stateFlag, operands,
                                        static_cast<uint8_t>(operandLength));
  UInt8 response[512];
  UInt32 length = sizeof(response);
  IOReturn result =
      device_->AVCCommand(command.data(), static_cast<UInt32>(command.size()), response, &length);
  if (result != kIOReturnSuccess) return result;
  if (length > 0 && response[0] == avc::kAccepted) return kIOReturnSuccess;
  if (length > 0 && response[0] == avc::kNotImplemented) return kIOReturnUnsupported;
  return kIOReturnNotPermitted;
}

}  // namespace AVS
