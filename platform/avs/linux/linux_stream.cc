#include "platform/avs/linux/linux_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/avs/avs.h"

namespace avs::linux_firewire {
namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A second of isochronous cycles: the kernel's buffer holds a second of the stream.
constexpr unsigned kCyclesPerSecond = 8000;

// The card's isochronous receive contexts this process holds, one per listening stream.
std::atomic<int> receiveContexts{0};

}  // namespace

int LinuxStream::receiveContextsHeld() { return receiveContexts; }

Result<std::unique_ptr<backend::Stream>> LinuxStream::create(std::shared_ptr<NodeRecord> record,
                                                             unsigned plug,
                                                             const StreamHandlers& handlers,
                                                             Device* owner, std::string name) {
  std::unique_ptr<LinuxStream> stream(
      new LinuxStream(std::move(record), plug, handlers, owner, std::move(name)));
  if (!stream->control_ || !stream->iso_ || stream->stopEvent_ < 0)
    return Status::failure("cannot set up isochronous reception");
  // A plug that cannot be connected now is tried again by start(), whose failure carries the
  // reason to whoever asked for the recording.
  if (!stream->connect().ok()) stream->wantedChannel_ = -1;
  std::lock_guard<std::mutex> lock(stream->record_->streamsMutex);
  stream->record_->streams.push_back(stream.get());
  return std::unique_ptr<backend::Stream>(std::move(stream));
}

LinuxStream::LinuxStream(std::shared_ptr<NodeRecord> record, unsigned plug,
                         const StreamHandlers& handlers, Device* owner, std::string name)
    : record_(std::move(record)),
      handlers_(handlers),
      owner_(owner),
      name_(std::move(name)),
      plug_(plug),
      control_(openPort(record_->port->port)),
      connection_(record_->guid, plug, busOptions().broadcastConnection, name_),
      iso_(openPort(record_->port->port)),
      stopEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LinuxStream::~LinuxStream() {
  {
    // Out of the bus thread's reach first, so that no reconnection runs during teardown.
    std::lock_guard<std::mutex> lock(record_->streamsMutex);
    auto& streams = record_->streams;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }
  stop();
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (control_) {
      raw1394handle_t h = control_.get();
      serveEvents(h, 0);
      connection_.release(h, record_->node, record_->present, record_->port->resets);
    }
  }
  if (stopEvent_ >= 0) close(stopEvent_);
}

Status LinuxStream::connect() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (!record_->present) return Status::failure(name_ + " has left the bus");
  raw1394handle_t h = control_.get();
  serveEvents(h, 0);
  Status status = connection_.establish(h, record_->node, record_->port->resets);
  if (!status.ok() && connection_.failedOnBusLimit()) return status;  // it names the unit
  if (!status.ok())
    return Status::failure("cannot connect output plug " + std::to_string(plug_) + " of " + name_ +
                           ": " + status.message());
  wantedChannel_ = connection_.channel();
  // Room for the plug's packets, and a second of them.
  maxPacketSize_ = std::clamp<unsigned>((connection_.payloadBytes() + 8 + 3) / 4 * 4, 1032, 2056);
  bufferPackets_ = kCyclesPerSecond;
  return Status::success();
}

int LinuxStream::channel() { return wantedChannel_; }

std::string LinuxStream::connectionInfo() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  return connection_.how();
}

void LinuxStream::log(const std::string& line) {
  fprintf(stderr, "FireWire: %s: %s\n", name_.c_str(), line.c_str());
}

bool LinuxStream::restoreConnection() {
  Status restored = Status::failure("the unit has left the bus");
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    // Nothing to restore for a stream that never got its connection: start() makes it.
    if (!record_->present || !connection_.connected()) return false;
    raw1394handle_t h = control_.get();
    serveEvents(h, 0);
    restored = connection_.restoreAfterReset(h, record_->node, record_->port->resets);
    if (!restored.ok()) {
      // Once more from nothing: the plug may have been busy with another controller's restore.
      connection_.release(h, record_->node, record_->present, record_->port->resets);
      restored = connection_.establish(h, record_->node, record_->port->resets);
    }
    if (restored.ok()) wantedChannel_ = connection_.channel();
  }
  if (!restored.ok()) {
    log("could not restore the connection after a bus reset: " + restored.message());
    return false;
  }
  armWatchdog();
  if (owner_) owner_->postMessage(DeviceMessage::kReconnected);
  return true;
}

void LinuxStream::armWatchdog() {
  armedAt_ = nowNs();
  rearmed_ = true;
}

void LinuxStream::checkWatchdog() {
  if (!running_) return;
  if (rearmed_.exchange(false)) watchdogStage_ = 0;
  int64_t now = nowNs(), last = lastPacket_, armed = armedAt_;
  if (last > armed) {
    if (watchdogStage_ > 0) log("packets arrive again");
    watchdogStage_ = 0;
  }
  int64_t since = std::max(last, armed);
  if (now - since < std::chrono::duration_cast<std::chrono::nanoseconds>(kSilence).count()) return;
  if (watchdogStage_ >= 3 || !record_->present) return;
  std::lock_guard<std::mutex> lock(connectionMutex_);
  raw1394handle_t h = control_.get();
  serveEvents(h, 0);
  armedAt_ = nowNs();
  if (watchdogStage_ == 0) {
    log("no packets for 3 s: restoring the connection");
    Status status = connection_.remake(h, record_->node);
    if (status.ok()) {
      wantedChannel_ = connection_.channel();
      watchdogStage_ = 1;
      return;
    }
    log("could not restore the connection: " + status.message());
    watchdogStage_ = 1;
  }
  if (watchdogStage_ == 1) {
    log("still no packets: reconnecting");
    connection_.release(h, record_->node, record_->present, record_->port->resets);
    Status status = connection_.establish(h, record_->node, record_->port->resets);
    if (status.ok()) {
      wantedChannel_ = connection_.channel();
    } else {
      log("could not reconnect: " + status.message());
    }
    watchdogStage_ = 2;
    return;
  }
  log("still no packets after reconnecting; waiting for the unit");
  watchdogStage_ = 3;
  // Whoever records may tune the box again: a box back from a reboot may wait for that.
  if (owner_) owner_->postMessage(DeviceMessage::kStreamSilent);
}

bool LinuxStream::listen(int channel, bool* noContext) {
  shutdownContext();
  listeningChannel_ = -1;
  if (!iso_) iso_ = openPort(record_->port->port);
  if (!iso_) return false;
  raw1394handle_t h = iso_.get();
  // libraw1394 creates the card's receive context here (FW_CDEV_IOC_CREATE_ISO_CONTEXT), which
  // fails with EBUSY when the card has none free.
  if (raw1394_iso_recv_init(h, isoCallBack, bufferPackets_, maxPacketSize_,
                            static_cast<unsigned char>(channel), RAW1394_DMA_PACKET_PER_BUFFER,
                            250) != 0) {
    int error = errno;
    if (noContext) *noContext = error == EBUSY;
    // libraw1394's firewire backend leaves a handle whose context could not be made refusing
    // every later attempt (EBUSY, without asking the kernel): the next one gets a fresh handle.
    iso_.reset();
    errno = error;
    return false;
  }
  holdsContext_ = true;
  ++receiveContexts;
  raw1394_set_userdata(h, this);
  if (raw1394_iso_recv_start(h, -1, -1, 0) != 0) {
    int error = errno;
    shutdownContext();
    errno = error;
    return false;
  }
  cip_.reset();
  listeningChannel_ = channel;
  return true;
}

void LinuxStream::shutdownContext() {
  if (iso_) raw1394_iso_shutdown(iso_.get());
  if (holdsContext_) --receiveContexts;
  holdsContext_ = false;
}

void LinuxStream::unlisten() {
  if (iso_) raw1394_iso_stop(iso_.get());
  shutdownContext();
  listeningChannel_ = -1;
}

Status LinuxStream::start() {
  if (receiver_.joinable()) return Status::success();
  if (wantedChannel_ < 0) {
    Status connected = connect();
    if (!connected.ok()) return connected;
  }
  int channel = wantedChannel_;
  bool noContext = false;
  if (!listen(channel, &noContext)) {
    int error = errno;
    if (noContext)
      return Status::failure("the FireWire card has no free isochronous receive context (" +
                             std::to_string(receiveContexts) + " in use by this daemon)");
    return Status::failure("cannot receive on isochronous channel " + std::to_string(channel) +
                           ": " + std::strerror(error));
  }
  stopping_ = false;
  draining_ = false;
  filling_.reset();
  gapPending_ = overrunPending_ = withoutSyncPending_ = 0;
  armWatchdog();
  running_ = true;
  deliverer_ = std::thread([this] { deliver(); });
  receiver_ = std::thread([this] { receive(); });
  return Status::success();
}

void LinuxStream::stop() {
  if (!receiver_.joinable()) return;
  running_ = false;
  stopping_ = true;
  uint64_t one = 1;
  if (write(stopEvent_, &one, sizeof one) < 0) {
    // Cannot fail for an eventfd short of overflow; the flag alone ends the loop within 100 ms.
  }
  receiver_.join();
  uint64_t drained;
  if (read(stopEvent_, &drained, sizeof drained) < 0) drained = 0;
  unlisten();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    draining_ = true;
  }
  queueReady_.notify_all();
  deliverer_.join();
}

void LinuxStream::receive() {
  while (!stopping_) {
    int wanted = wantedChannel_;
    if (wanted >= 0 && wanted != listeningChannel_) {
      // The connection was made again on another channel: listen there.
      unlisten();
      if (!listen(wanted)) log("cannot receive on channel " + std::to_string(wanted));
    }
    if (!iso_) {  // no handle to receive on: wait for the next channel change or the stop
      pollfd stop{stopEvent_, POLLIN, 0};
      poll(&stop, 1, 100);
      continue;
    }
    raw1394handle_t h = iso_.get();
    pollfd fds[2] = {{raw1394_get_fd(h), POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    int ready = poll(fds, 2, 100);
    if (ready <= 0 || fds[1].revents) continue;
    if (!(fds[0].revents & POLLIN)) {
      // The card has gone: nothing will arrive, but the stream lives until it is stopped.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) poll(&fds[1], 1, 100);
      continue;
    }
    raw1394_loop_iterate(h);
    pushFilling();
    reportLosses();
  }
  pushFilling();
  reportLosses();
}

raw1394_iso_disposition LinuxStream::isoCallBack(raw1394handle_t handle, unsigned char* data,
                                                 unsigned int length, unsigned char, unsigned char,
                                                 unsigned char sy, unsigned int cycle,
                                                 unsigned int dropped) {
  auto* stream = static_cast<LinuxStream*>(raw1394_get_userdata(handle));
  stream->takePacket(data, length, static_cast<uint8_t>(sy & 0x0F), cycle, dropped);
  return RAW1394_ISO_OK;
}

void LinuxStream::takePacket(const uint8_t* data, unsigned length, uint8_t sy, unsigned cycle,
                             unsigned dropped) {
  // `dropped` counts isochronous packets, and libraw1394 on firewire-core always passes 0: the
  // data block counter tells the loss in source packets, whoever dropped them.
  (void)dropped;
  length = std::min(length, maxPacketSize_);
  CipHeader cip;
  if (!parseCip(data, length, &cip) || cip.dataBlockSize == 0) return;
  unsigned blocks = (length - 8) / (4 * cip.dataBlockSize);
  gapPending_ += cip_.packet(cip, blocks, cycle % kCyclesPerSecond);
  if (length <= 8) return;
  // Every packet of a chunk carries one sy, so that a change of the copy-control state reaches
  // the consumer at the packet where it happened.
  if (filling_ && filling_->count > 0 && filling_->sy != sy) pushFilling();
  lastPacket_.store(nowNs(), std::memory_order_relaxed);
  unsigned headerBytes = cip.sourcePacketHeader ? 4 : 0;
  unsigned sourcePacket = kPacketSize + headerBytes;
  for (unsigned at = 8; at + sourcePacket <= length; at += sourcePacket) {
    const uint8_t* packet = data + at + headerBytes;
    if (packet[0] != 0x47) ++withoutSyncPending_;
    if (!filling_) {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!free_.empty()) {
        filling_ = std::move(free_.front());
        free_.pop_front();
      } else if (chunksMade_ < kQueueChunks) {
        filling_ = std::make_unique<Chunk>();
        ++chunksMade_;
      }
    }
    if (!filling_) {
      ++overrunPending_;  // the consumer is this far behind: the packet is lost, and counted
      continue;
    }
    filling_->sy = sy;
    memcpy(filling_->bytes.data() + kPacketSize * filling_->count, packet, kPacketSize);
    if (++filling_->count == kBatchPackets) pushFilling();
  }
}

void LinuxStream::pushFilling() {
  if (!filling_ || filling_->count == 0) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    full_.push_back(std::move(filling_));
  }
  queueReady_.notify_one();
}

void LinuxStream::reportLosses() {
  if (handlers_.onMessage) {
    if (gapPending_)
      handlers_.onMessage(StreamMessage::kCounterGap, static_cast<uint32_t>(gapPending_));
    if (overrunPending_)
      handlers_.onMessage(StreamMessage::kOverrun, static_cast<uint32_t>(overrunPending_));
    if (withoutSyncPending_)
      handlers_.onMessage(StreamMessage::kBadPacket, static_cast<uint32_t>(withoutSyncPending_));
  }
  gapPending_ = overrunPending_ = withoutSyncPending_ = 0;
}

void LinuxStream::deliver() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queueReady_.wait(lock, [&] { return !full_.empty() || draining_; });
    if (full_.empty()) return;  // draining, and all delivered
    std::unique_ptr<Chunk> chunk = std::move(full_.front());
    full_.pop_front();
    lock.unlock();
    if (handlers_.onPackets)
      handlers_.onPackets(std::span<const uint8_t>(chunk->bytes.data(), chunk->count * kPacketSize),
                          chunk->sy);
    chunk->count = 0;
    lock.lock();
    free_.push_back(std::move(chunk));
  }
}

}  // namespace avs::linux_firewire
