#include "platform/avs/linux/linux_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/avs/avs.h"

namespace avs::linux_firewire {
namespace {

void pause(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt)); }

}  // namespace

Result<std::unique_ptr<backend::Stream>> LinuxStream::create(std::shared_ptr<NodeRecord> record,
                                                             unsigned plug,
                                                             const StreamHandlers& handlers,
                                                             Device* owner, uint32_t bufferCycles) {
  std::unique_ptr<LinuxStream> stream(new LinuxStream(std::move(record), plug, handlers, owner));
  if (!stream->control_ || !stream->iso_ || stream->stopEvent_ < 0 || !stream->mpeg2_)
    return Status::failure("cannot set up isochronous reception");
  // Each buffered packet takes up to 2 KiB of the kernel's DMA memory: 2,000 (250 ms) is about
  // 4 MiB; libiec61883's own default is 1,000.
  iec61883_mpeg2_set_buffers(stream->mpeg2_, std::clamp<uint32_t>(bufferCycles, 1000, 4000));
  if (!stream->connect())
    return Status::failure("cannot connect output plug " + std::to_string(plug));
  std::lock_guard<std::mutex> lock(stream->record_->streamsMutex);
  stream->record_->streams.push_back(stream.get());
  return std::unique_ptr<backend::Stream>(std::move(stream));
}

LinuxStream::LinuxStream(std::shared_ptr<NodeRecord> record, unsigned plug,
                         const StreamHandlers& handlers, Device* owner)
    : record_(std::move(record)),
      handlers_(handlers),
      owner_(owner),
      control_(openPort(record_->port->port)),
      outputPlug_(static_cast<int>(plug)),
      iso_(openPort(record_->port->port)),
      stopEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (iso_) mpeg2_ = iec61883_mpeg2_recv_init(iso_.get(), packetCallBack, this);
}

LinuxStream::~LinuxStream() {
  {
    // Out of the bus thread's reach first, so that no reconnection runs during teardown.
    std::lock_guard<std::mutex> lock(record_->streamsMutex);
    auto& streams = record_->streams;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }
  stop();
  if (mpeg2_) iec61883_mpeg2_close(mpeg2_);
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    // A unit that left the bus took the connection with it; the resources went with the reset.
    if (channel_ >= 0 && record_->present && control_) {
      raw1394handle_t h = control_.get();
      catchUp(h, *record_->port);
      iec61883_cmp_disconnect(h, record_->node, outputPlug_, record_->port->localId, inputPlug_,
                              static_cast<unsigned>(channel_), static_cast<unsigned>(bandwidth_));
    }
  }
  if (stopEvent_ >= 0) close(stopEvent_);
}

bool LinuxStream::connect() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  raw1394handle_t h = control_.get();
  for (int attempt = 0; attempt < 4 && record_->present; ++attempt) {
    if (attempt) pause(attempt);
    catchUp(h, *record_->port);
    nodeid_t node = record_->node;
    int outputPlug = outputPlug_, inputPlug = -1, bandwidth = 1;
    int channel =
        iec61883_cmp_connect(h, node, &outputPlug, record_->port->localId, &inputPlug, &bandwidth);
    if (channel < 0) continue;
    outputPlug_ = outputPlug;
    inputPlug_ = inputPlug;
    bandwidth_ = bandwidth;
    channel_ = channel;
    connectedNode_ = node;
    wantedChannel_ = channel;
    return true;
  }
  return false;
}

void LinuxStream::restoreConnection() {
  bool restored = false;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (channel_ < 0 || !record_->present) return;
    raw1394handle_t h = control_.get();
    for (int attempt = 0; attempt < 4 && !restored && record_->present; ++attempt) {
      if (attempt) pause(attempt);
      catchUp(h, *record_->port);
      nodeid_t node = record_->node;
      // The resource manager forgets every allocation at a reset: allocate again.
      int outputPlug = outputPlug_, inputPlug = inputPlug_, bandwidth = 1;
      int channel = iec61883_cmp_reconnect(h, node, &outputPlug, record_->port->localId, &inputPlug,
                                           &bandwidth, channel_);
      if (channel < 0) continue;
      channel_ = channel;
      bandwidth_ = bandwidth;
      connectedNode_ = node;
      wantedChannel_ = channel;
      restored = true;
    }
  }
  if (!restored) {
    fprintf(stderr, "FireWire: could not restore the connection to device %016llx\n",
            static_cast<unsigned long long>(record_->guid));
    return;
  }
  if (owner_) owner_->postMessage(DeviceMessage::kReconnected);
}

Status LinuxStream::start() {
  if (thread_.joinable()) return Status::success();
  int channel = wantedChannel_;
  if (channel < 0) return Status::failure("the stream's connection is lost");
  if (iec61883_mpeg2_recv_start(mpeg2_, channel) != 0) {
    int error = errno;
    return Status::failure("cannot receive on isochronous channel " + std::to_string(channel) +
                           ": " + std::strerror(error));
  }
  listeningChannel_ = channel;
  droppedSoFar_ = iec61883_mpeg2_get_dropped(mpeg2_);
  stopping_ = false;
  thread_ = std::thread([this] { receive(); });
  return Status::success();
}

void LinuxStream::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  if (write(stopEvent_, &one, sizeof one) < 0) {
    // Cannot fail for an eventfd short of overflow; the flag alone ends the loop within 100 ms.
  }
  thread_.join();
  uint64_t drained;
  if (read(stopEvent_, &drained, sizeof drained) < 0) drained = 0;
  iec61883_mpeg2_recv_stop(mpeg2_);
  listeningChannel_ = -1;
}

void LinuxStream::receive() {
  raw1394handle_t h = iso_.get();
  while (!stopping_) {
    int wanted = wantedChannel_;
    if (wanted >= 0 && wanted != listeningChannel_) {
      // A reconnection after a reset gave another channel: listen there.
      iec61883_mpeg2_recv_stop(mpeg2_);
      listeningChannel_ = iec61883_mpeg2_recv_start(mpeg2_, wanted) == 0 ? wanted : -1;
      droppedSoFar_ = iec61883_mpeg2_get_dropped(mpeg2_);
    }
    pollfd fds[2] = {{raw1394_get_fd(h), POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    int ready = poll(fds, 2, 100);
    if (ready <= 0 || fds[1].revents) continue;
    if (!(fds[0].revents & POLLIN)) {
      // The card has gone: nothing will arrive, but the stream lives until it is stopped.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) poll(&fds[1], 1, 100);
      continue;
    }
    raw1394_loop_iterate(h);
    flush();
    unsigned dropped = iec61883_mpeg2_get_dropped(mpeg2_);
    if (dropped != droppedSoFar_) {
      if (handlers_.onMessage)
        handlers_.onMessage(StreamMessage::kOverrun, dropped - droppedSoFar_);
      droppedSoFar_ = dropped;
    }
  }
  flush();
}

void LinuxStream::flush() {
  if (!batchCount_) return;
  if (handlers_.onPackets)
    handlers_.onPackets(std::span<const uint8_t>(batch_.data(), batchCount_ * kPacketSize));
  batchCount_ = 0;
}

int LinuxStream::packetCallBack(unsigned char* data, int length, unsigned int, void* self) {
  auto* stream = static_cast<LinuxStream*>(self);
  if (length != static_cast<int>(kPacketSize)) return 0;
  memcpy(stream->batch_.data() + kPacketSize * stream->batchCount_, data, kPacketSize);
  if (data[0] != 0x47 && stream->handlers_.onMessage)
    stream->handlers_.onMessage(StreamMessage::kBadPacket, 1);
  if (++stream->batchCount_ == kBatchPackets) stream->flush();
  return 0;
}

}  // namespace avs::linux_firewire
