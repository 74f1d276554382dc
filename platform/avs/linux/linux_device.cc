#include "platform/avs/linux/linux_device.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

// A unit's receive buffer, in isochronous packets: 250 ms of the stream, so that a consumer that
// is late by that much loses nothing.
constexpr uint32_t kBufferCycles = 2000;

struct Transaction {
  nodeid_t node;
  std::span<const uint8_t> command;
  bool interim = false;
  bool done = false;
  std::vector<uint8_t> response;
};

int fcpResponseCallBack(raw1394handle_t handle, nodeid_t nodeid, int response, size_t length,
                        unsigned char* data) {
  auto* t = static_cast<Transaction*>(raw1394_get_userdata(handle));
  if (!t || t->done || !response || length < 3) return 0;
  // Only the answer to our frame: same node, same subunit and opcode.
  if ((nodeid & 0x3f) != (t->node & 0x3f)) return 0;
  const std::span<const uint8_t> frame(data, length);
  if (!avc::answers(frame, t->command)) return 0;
  if (avc::responseCode(frame) == avc::kInterim) {
    t->interim = true;
    return 0;
  }
  t->response.assign(frame.begin(), frame.end());
  t->done = true;
  return 0;
}

}  // namespace

LinuxDevice::LinuxDevice(std::shared_ptr<NodeRecord> record, backend::Identity identity)
    : record_(std::move(record)), identity_(std::move(identity)) {}

Status LinuxDevice::open() {
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  return Status::success();
}

Result<avc::Frame> LinuxDevice::transact(std::span<const uint8_t> command) {
  if (command.size() < 3 || command.size() > 512)
    return Status::failure("an AV/C frame has 3 to 512 bytes");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  if (!fcp_) fcp_ = openPort(record_->port->port);
  if (!fcp_)
    return Status::failure("cannot open FireWire port " + std::to_string(record_->port->port));
  raw1394handle_t h = fcp_.get();
  // Before listening, so that no late answer to an earlier frame is taken for this one's.
  catchUp(h, *record_->port);

  Transaction t;
  t.command = command;
  raw1394_set_userdata(h, &t);
  raw1394_set_fcp_handler(h, fcpResponseCallBack);
  raw1394_start_fcp_listen(h);
  // The frame's exact length: a block write need not be whole quadlets, and the box reads the
  // operand count from the length.
  std::vector<quadlet_t> frame((command.size() + 3) / 4, 0);
  memcpy(frame.data(), command.data(), command.size());
  // A write can meet a bus reset that this handle has not seen yet: take the new generation
  // and try again.
  bool sent = false;
  for (int attempt = 0; attempt < 4 && !sent && record_->present; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    raw1394_update_generation(h, record_->port->generation);
    t.node = record_->node;
    sent = raw1394_write(h, t.node, kFcpCommandRegister, command.size(), frame.data()) == 0;
  }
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
  raw1394_stop_fcp_listen(h);
  raw1394_set_fcp_handler(h, nullptr);
  raw1394_set_userdata(h, nullptr);
  if (!sent) {
    if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
    return Status::failure("cannot send the AV/C frame to " + identity_.deviceName);
  }
  if (!t.done) return Status::failure(identity_.deviceName + " did not answer the AV/C frame");
  return std::move(t.response);
}

Result<std::unique_ptr<backend::Stream>> LinuxDevice::createStream(unsigned plug,
                                                                   const StreamHandlers& handlers) {
  if (!record_->present) return Status::failure(identity_.deviceName + " has left the bus");
  return LinuxStream::create(record_, plug, handlers, owner_, kBufferCycles);
}

}  // namespace avs::linux_firewire
