#include "platform/avs/linux/linux_device.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/avs/avc_frames.h"
#include "platform/avs/linux/linux_stream.h"

namespace avs::linux_firewire {
namespace {

constexpr uint64_t kFcpCommandRegister = 0xFFFFF0000B00ull;
// A unit answers within 100 ms (or sends INTERIM); we allow more, for slow boxes. After an
// INTERIM the final response may take much longer (a box tuning or powering up).
constexpr auto kFirstResponseTimeout = std::chrono::milliseconds(1000);
constexpr auto kFinalResponseTimeout = std::chrono::milliseconds(10000);
// A write may meet a bus reset: it is retried while the bus settles and the bus thread finds
// the unit again, which can take a few seconds.
constexpr auto kSendBudget = std::chrono::milliseconds(4000);
constexpr char kNoAnswer[] = " did not answer the AV/C frame";

struct Transaction {
  nodeid_t node = 0;
  std::span<const uint8_t> command;
  bool armed = false;  // the frame is about to go: answers from now on are candidates
  bool interim = false;
  bool done = false;
  std::vector<uint8_t> response;
};

int fcpResponseCallBack(raw1394handle_t handle, nodeid_t nodeid, int response, size_t length,
                        unsigned char* data) {
  auto* t = static_cast<Transaction*>(raw1394_get_userdata(handle));
  if (!t || !t->armed || t->done || !response || length < 3) return 0;
  if ((nodeid & 0x3f) != (t->node & 0x3f)) return 0;
  const std::span<const uint8_t> frame(data, length);
  if (!fcpResponseMatches(frame, t->command)) return 0;
  if (avc::responseCode(frame) == avc::kInterim) {
    t->interim = true;
    return 0;
  }
  t->response.assign(frame.begin(), frame.end());
  t->done = true;
  return 0;
}

// CONTROL commands after which a unit may change what it streams: the watchdog counts anew.
bool changesTheStream(std::span<const uint8_t> command) {
  if (command.size() < 3 || command[0] != avc::kControl) return false;
  uint8_t type = command[1] >> 3;
  return type == avc::kSubunitPanel || type == avc::kSubunitTuner || command[2] == avc::kOpPower;
}

// One FCP handle per port for the whole process, listening all along: libraw1394 allocates a
// closure at every raw1394_start_fcp_listen that it never frees, so a handle that listened per
// command would grow with every command. Its mutex serialises the port's transactions.
struct FcpPort {
  std::mutex mutex;
  Handle handle;
};

FcpPort* fcpPort(int port) {
  static std::mutex portsMutex;
  static auto* ports = new std::map<int, FcpPort*>;  // never destroyed: see above
  std::lock_guard<std::mutex> lock(portsMutex);
  FcpPort*& entry = (*ports)[port];
  if (!entry) entry = new FcpPort;
  if (!entry->handle) {
    entry->handle = openPort(port);
    if (entry->handle) {
      raw1394_set_userdata(entry->handle.get(), nullptr);
      raw1394_set_fcp_handler(entry->handle.get(), fcpResponseCallBack);
      if (raw1394_start_fcp_listen(entry->handle.get()) != 0) entry->handle.reset();
    }
  }
  return entry;
}

}  // namespace

bool fcpResponseMatches(std::span<const uint8_t> response, std::span<const uint8_t> command) {
  if (response.size() < 3 || command.size() < 3) return false;
  if (response[1] != command[1] || response[2] != command[2]) return false;
  if (command[2] == avc::kOpPassThrough && command.size() >= 4)
    return response.size() >= 4 && (response[3] & 0x7F) == (command[3] & 0x7F);
  return true;
}

LinuxDevice::LinuxDevice(std::shared_ptr<NodeRecord> record, backend::Identity identity)
    : record_(std::move(record)), identity_(std::move(identity)) {}

Status LinuxDevice::open() {
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  opened_ = true;
  return Status::success();
}

Result<avc::Frame> LinuxDevice::transact(std::span<const uint8_t> command) {
  if (command.size() < 3 || command.size() > 512)
    return Status::failure("an AV/C frame has 3 to 512 bytes");
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  FcpPort* port = fcpPort(record_->port->port);
  std::lock_guard<std::mutex> lock(port->mutex);
  if (!port->handle)
    return Status::failure("cannot open FireWire port " + std::to_string(record_->port->port));
  raw1394handle_t h = port->handle.get();
  Result<avc::Frame> result = transactLogged(h, command);
  // A lost STATUS answer costs nothing to ask again; a CONTROL command is not repeated, since
  // the unit may have carried it out.
  if (!result.ok() && command[0] == avc::kStatus &&
      result.message() == identity_.deviceName + kNoAnswer)
    result = transactLogged(h, command);
  if (result.ok() && changesTheStream(command)) {
    std::lock_guard<std::mutex> streams(record_->streamsMutex);
    for (LinuxStream* stream : record_->streams) stream->armWatchdog();
  }
  return result;
}

Result<avc::Frame> LinuxDevice::transactLogged(raw1394handle_t h,
                                               std::span<const uint8_t> command) {
  std::shared_ptr<UnitLog> log = record_->log();
  const bool discovering = !opened_;
  if (!log && !discovering) return transactOnce(h, command);
  AvcTransaction noted;
  noted.command.assign(command.begin(), command.end());
  noted.sent = std::chrono::steady_clock::now();
  Result<avc::Frame> result = transactOnce(h, command);
  noted.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - noted.sent);
  if (result.ok())
    noted.response = result.value();
  else
    noted.failure = result.message();
  if (discovering) discovery_.addTransaction(noted);
  if (log) log->addTransaction(std::move(noted));
  return result;
}

Result<avc::Frame> LinuxDevice::transactOnce(raw1394handle_t h, std::span<const uint8_t> command) {
  // First, so that no late answer to an earlier frame is taken for this one's.
  serveEvents(h, 0);
  Transaction t;
  t.command = command;
  raw1394_set_userdata(h, &t);
  // Whole quadlets, zero-padded, as libavc1394 sends them: boxes read the operands from a
  // block of quadlets, and some ignore a frame of any other length.
  std::vector<quadlet_t> frame((command.size() + 3) / 4, 0);
  memcpy(frame.data(), command.data(), command.size());
  bool sent = retryServing(
      h,
      [&] {
        t.node = record_->node;
        t.armed = true;
        return raw1394_write(h, t.node, kFcpCommandRegister, frame.size() * 4, frame.data()) == 0;
      },
      kSendBudget, [&] { return record_->present.load(); });
  auto deadline = std::chrono::steady_clock::now() + kFirstResponseTimeout;
  bool sawInterim = false;
  while (sent && !t.done) {
    if (t.interim && !sawInterim) {
      sawInterim = true;
      deadline = std::chrono::steady_clock::now() + kFinalResponseTimeout;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{raw1394_get_fd(h), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && raw1394_loop_iterate(h) < 0 && errno != EINTR) break;
  }
  raw1394_set_userdata(h, nullptr);
  if (!sent) {
    if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
    return Status::failure("cannot send the AV/C frame to " + identity_.deviceName);
  }
  if (!t.done) return Status::failure(identity_.deviceName + kNoAnswer);
  return std::move(t.response);
}

Result<std::unique_ptr<backend::Stream>> LinuxDevice::createStream(unsigned plug,
                                                                   const StreamHandlers& handlers) {
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  return LinuxStream::create(record_, plug, handlers, owner_, identity_.deviceName);
}

LinuxDevice::PlugRegisters LinuxDevice::readPlugRegisters(unsigned plug) {
  PlugRegisters registers;
  Handle h = openPort(record_->port->port);
  if (!h || !record_->present) return registers;
  if (auto value = readQuadlet(h.get(), record_->node, kOutputMasterPlugRegister))
    registers.master = MasterPlug{*value};
  if (auto value = readQuadlet(h.get(), record_->node, kOutputPlugRegister0 + 4ull * plug))
    registers.output = OutputPlug{*value};
  return registers;
}

}  // namespace avs::linux_firewire
