// The test side of the virtual FireWire bus: a control directory per test, through which the
// test configures the box, raises bus events, and reads what the box received (README.md).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace virtual_bus {

class BusControl {
 public:
  // Makes the directory and points ORVANE_VIRTUAL_BUS_DIR at it, for this process's bus and for
  // every daemon started afterwards. `boxConfig` becomes box.conf (key=value lines).
  explicit BusControl(const std::string& boxConfig = "");
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Hands one command line ("reset", "leave", "join", "drop N", "corrupt N") to the bus and
  // waits until it has been carried out; false when no bus took it within the time.
  bool command(const std::string& line, double timeoutSeconds = 5);
  // The AV/C command frames the box received, in order, as lowercase hex ("00 ff b2 70").
  std::vector<std::string> avcCommands() const;
  // The bus's status file as key -> value (generation, present, p2p, transmit_channel,
  // channels_available, bandwidth_available).
  std::map<std::string, std::string> status() const;

 private:
  testing_support::TempDir dir_;
  int sequence_ = 0;
};

// Checks a capture of the box's stream in which some packets may be missing: the capture is cut
// at every jump of the packet numbers and each piece must pass vbox::checkSyntheticCapture.
// Returns the number of gaps, or -1 (and sets *fault) when a piece is damaged.
int countCaptureGaps(const std::string& bytes, std::string* fault);

// Waits until `predicate` holds, polling every 20 ms; false after `timeoutSeconds`.
template <typename Predicate>
bool eventually(Predicate predicate, double timeoutSeconds = 5);

void sleepSeconds(double seconds);

}  // namespace virtual_bus

#include <chrono>
#include <thread>

template <typename Predicate>
bool virtual_bus::eventually(Predicate predicate, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
