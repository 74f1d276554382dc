// An encoder for in-process tests: on the virtual clock, with one virtual cable box as its
// device, no channel-change pause, and every file name the server sends mapped into a TempDir.
#pragma once

#include <memory>
#include <string>

#include "device/orvane_firewire_network_encoder.h"
#include "tests/support/process.h"

namespace testing_support {

class EncoderFixture {
 public:
  // `boxOptions`: the virtual box's options (name, rate, avclog, ...).
  explicit EncoderFixture(const std::string& boxOptions = "name=Box");
  // Destroys the encoder, serves what that left due, and goes back to the real clock.
  ~EncoderFixture();

  OrvaneFirewireNetworkEncoder& encoder() { return *encoder_; }
  const TempDir& dir() const { return dir_; }
  // What the prefix map makes of a name without backslashes.
  std::string mapped(const std::string& name) const { return dir_.path() + "/" + name; }
  // processCommand's reply, or "Error '<message>'" as the listener would send it.
  std::string reply(const std::string& line);
  // Waits (real time) until the current recording has written at least `bytes`; false if not
  // within `timeoutSeconds`.
  bool waitForBytes(int64_t bytes, double timeoutSeconds = 10);

 private:
  TempDir dir_;
  std::unique_ptr<OrvaneFirewireNetworkEncoder> encoder_;
};

}  // namespace testing_support
