// The test side of an emulated FireWire bus (the test libraw1394 of tests/virtual_bus, or the
// emulated kernel of tests/kernel_bus): a control directory per test, through which the test
// configures the box, raises bus events and reads what the box received; and a checker for
// captures of the box's stream that measures the packets lost at each gap. Compiled into each
// bus's test programs by path, so that they link nothing of the daemon's they do not need.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

class BusControlDirectory {
 public:
  // Makes the directory and points the environment variable `variable` at it, for every
  // program started afterwards (and for this one's bus, if it has not made it yet).
  // `boxConfig` becomes box.conf (key=value lines).
  BusControlDirectory(const char* variable, const std::string& boxConfig);
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Hands one command line ("reset", "leave", "join", "drop N", ...) to the bus and waits until
  // it has been carried out; false when no bus took it within the time.
  bool command(const std::string& line, double timeoutSeconds = 5);
  // The AV/C command frames the box received, in order, as lowercase hex ("00 ff b2 70").
  std::vector<std::string> avcCommands() const;
  // The bus's status file as key -> value.
  std::map<std::string, std::string> status() const;

 private:
  TempDir dir_;
  int sequence_ = 0;
};

// A capture of the box's stream cut at every jump of the packet numbers: each piece must be
// exactly the stream the box sent from its first packet on, and no piece may repeat or go back.
struct CaptureRuns {
  std::string fault;           // empty when every piece is the box's stream
  uint64_t packets = 0;        // TS packets in the capture
  std::vector<uint64_t> gaps;  // packets missing at each jump, in order
};
CaptureRuns analyseCapture(const std::string& bytes);

// Waits until `predicate` holds, polling every 20 ms; false after `timeoutSeconds`.
template <typename Predicate>
bool eventually(Predicate predicate, double timeoutSeconds = 5) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void sleepSeconds(double seconds);

}  // namespace testing_support
