// The card's per-file and per-device state, shared by the card's source files only.
#pragma once

#include "tests/kernel_bus/emulated_card.h"

namespace kbus {

// One device file: a node as the kernel knows it.
struct EmulatedCard::Device {
  enum State { kRunning, kGone, kShutdown };
  int minor = 0;
  bool local = false;
  std::string name;  // "fw1"
  uint16_t nodeId = 0;
  unsigned generation = 0;
  State state = kRunning;
  int speed = 2;  // S400
};

// A queued isochronous buffer: where in the mapped buffer, how long, and its flags.
struct IsoSlot {
  size_t offset;
  uint32_t length;
  bool interrupt;
  bool skip;
};

struct EmulatedCard::IsoContext {
  uint32_t type = 0;
  uint32_t channel = 0;
  uint32_t headerSize = 0;
  uint64_t closure = 0;
  uint32_t tags = 0;
  bool running = false;
  uint64_t nextCycle = 0;  // the first cycle not yet played
  std::deque<IsoSlot> slots;
  std::vector<uint8_t> headers;  // of the packets completed since the last interrupt
};

// An open device file. The program holds `fd`, one end of a socket pair; the card holds `peer`,
// whose single pending byte makes `fd` readable while events wait, and whose shutdown is the
// hang-up a removed device gives its files.
struct EmulatedCard::Client {
  int fd = -1, peer = -1;
  uint64_t serial = 0;
  std::shared_ptr<Device> device;
  bool nonblocking = false;
  uint32_t abi = 0;  // the client's ABI version, from GET_INFO
  uint64_t busResetClosure = 0;
  std::deque<std::vector<uint8_t>> events;
  bool hungUp = false;
  uint32_t nextHandle = 1;
  std::map<uint32_t, Handler> handlers;
  std::map<uint32_t, Inbound> inbound;
  std::map<uint32_t, uint64_t> descriptors;
  std::unique_ptr<IsoContext> iso;
  uint8_t* buffer = nullptr;
  size_t bufferLength = 0;
};

}  // namespace kbus
