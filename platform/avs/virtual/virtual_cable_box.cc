/*
 * Joins the cable box model to the device interface: commands go through transact() to the model,
 * and createStream() makes streams that are given the same model, so what a panel command changes
 * is there for the stream to follow. The fail settings are applied here or passed on in options_.
 * Events are written to the avclog if there is one.
 */
#include "platform/avs/virtual/virtual_cable_box.h"

#include <cstdio>

#include "platform/avs/avc_frames.h"
#include "platform/avs/virtual/virtual_stream.h"

namespace vbox {

// options_ must stay declared before model_: members are built in that order, and model_ takes its
// modes from options_, the parameter having been moved from.
VirtualCableBox::VirtualCableBox(VirtualBoxOptions options, unsigned position)
    : options_(std::move(options)), position_(position), model_(options_.modes()) {}

VirtualCableBox::~VirtualCableBox() = default;

uint64_t VirtualCableBox::guidFor(const std::string& name, unsigned position) {
  // FNV-1a over the name, a separator and the position: stable from run to run.
  uint64_t hash = 0xcbf29ce484222325ull;
  // FNV-1a XORs first and multiplies second; swapping them would change every GUID. The product
  // wraps modulo 2^64.
  auto mix = [&hash](uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  for (char c : name) mix(static_cast<uint8_t>(c));
  mix(0);
  // Low byte first, by shifts, so the GUID does not depend on the host's byte order: position 3
  // mixes in 03 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(position >> shift));
  // Widened before the shift, as moving a 32-bit value by 40 is undefined. A hash of
  // 0x1122334455667788 keeps 0x4455667788.
  return uint64_t{kVirtualVendorId} << 40 | (hash & 0xFFFFFFFFFFull);
}

avs::backend::Identity VirtualCableBox::identity() const {
  avs::backend::Identity identity;
  identity.guid = guidFor(options_.name, position_);
  identity.deviceName = options_.name;
  identity.vendorName = kVirtualVendorName;
  identity.vendorID = kVirtualVendorId;
  identity.modelID = kVirtualModelId;
  identity.supportsFCP = true;
  return identity;
}

platform::Status VirtualCableBox::open() {
  if (options_.failOpen) {
    log("open refused");
    return platform::Status::failure(options_.name + " refused to be opened");
  }
  log("open");
  return platform::Status::success();
}

void VirtualCableBox::close() { log("close"); }

// Does not need open() first: the list's discovery commands arrive before it.
platform::Result<avs::avc::Frame> VirtualCableBox::transact(std::span<const uint8_t> command) {
  avs::avc::Frame response =
      options_.now ? model_.respondAt(command, options_.now()) : model_.respond(command);
  if (response.empty()) {
    // A real bus gives up waiting after a while; the virtual one knows at once.
    log(avs::avc::hex(command) + " -> none");
    return platform::Status::failure(options_.name + " did not answer (timed out)");
  }
  if (options_.avclog) {
    // Two hex digits and the closing zero.
    char code[3];
    std::snprintf(code, sizeof(code), "%02x", response.empty() ? 0 : response[0]);
    log(avs::avc::hex(command) + " -> " + code);
  }
  return response;
}

platform::Result<std::unique_ptr<avs::backend::Stream>> VirtualCableBox::createStream(
    unsigned plug, const avs::StreamHandlers& handlers) {
  if (options_.failReceiver) return platform::Status::failure(options_.name + " gives no receiver");
  if (plug != 0)
    return platform::Status::failure(options_.name + " has no output plug " + std::to_string(plug));
  std::FILE* source = nullptr;
  if (!options_.source.empty()) {
    // Opened anew for each stream, so each reads from the start at its own position. The parser's
    // check does not replace this one: the file may have gone since.
    source = std::fopen(options_.source.c_str(), "rb");
    if (!source)
      return platform::Status::failure("cannot read source file '" + options_.source + "'");
  }
  std::unique_ptr<avs::backend::Stream> stream =
      std::make_unique<VirtualStream>(model_, handlers, options_, source);
  return stream;
}

// Does nothing without an avclog, so callers need not test for one.
void VirtualCableBox::log(const std::string& line) {
  if (options_.avclog) options_.avclog->write(line);
}

}  // namespace vbox
