// The virtual cable box: a backend device that answers AV/C like a cable box (CableBoxModel) and
// streams the synthetic transport stream, or a TS file in a loop, at a set rate.
#pragma once

#include <memory>
#include <string>

#include "platform/avs/backend.h"
#include "platform/avs/virtual/cable_box_model.h"
#include "platform/avs/virtual/virtual_box_options.h"

namespace vbox {

constexpr uint32_t kVirtualVendorId = kCompanyId;
constexpr uint32_t kVirtualModelId = 0x564258;  // "VBX"
constexpr const char* kVirtualVendorName = "Orvane Virtual";

class VirtualCableBox : public avs::backend::Device {
 public:
  // `position` is the box's place in the device list, which (with the name) makes its GUID.
  VirtualCableBox(VirtualBoxOptions options, unsigned position);
  ~VirtualCableBox() override;

  avs::backend::Identity identity() const override;
  // Refused (and logged "open refused") with fail=open; logs "open" otherwise.
  platform::Status open() override;
  void close() override;
  // Answers through the model, at the time options().now gives; logs the command in hex and the
  // response code, or "none" and fails when the model does not answer.
  platform::Result<avs::avc::Frame> transact(std::span<const uint8_t> command) override;
  // A stream of the synthetic stream (or the source file or directory: see VirtualStream); fails
  // with fail=receiver, for a plug other than 0, or when the source file cannot be opened. With
  // fail=stream the stream is made but its start fails.
  platform::Result<std::unique_ptr<avs::backend::Stream>> createStream(
      unsigned plug, const avs::StreamHandlers& handlers) override;

  const CableBoxModel& model() const { return model_; }
  const VirtualBoxOptions& options() const { return options_; }
  // The GUID of a box of this name at this position: the vendor ID over a 40-bit hash.
  static uint64_t guidFor(const std::string& name, unsigned position);

 private:
  void log(const std::string& line);

  VirtualBoxOptions options_;
  unsigned position_;
  CableBoxModel model_;
};

}  // namespace vbox
