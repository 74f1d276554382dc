// The card's isochronous contexts over their mapped buffers, and the box's stream: IEC 61883-4
// packets with CIP headers, one per cycle while its plug has a connection.
#include <arpa/inet.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/card_internals.h"

namespace kbus {
namespace {

// Source packets per cycle, repeating every eight cycles (15,000 TS packets a second).
constexpr unsigned kPattern[8] = {2, 3, 0, 2, 3, 2, 0, 3};
constexpr unsigned kPerPattern = 15;
constexpr size_t kMaxPayload = 8 + 3 * 192;
constexpr size_t kHeaderBufferSize = 4096;  // the kernel flushes headers at a page
constexpr unsigned kCyclesPerSecond = 8000;

int fail(int error) {
  errno = error;
  return -1;
}

// The 16-bit cycle stamp the controller gives a packet: three bits of seconds, 13 of cycle.
uint32_t stampOf(uint64_t cycle) {
  return static_cast<uint32_t>((cycle / kCyclesPerSecond % 8) << 13 | cycle % kCyclesPerSecond);
}

}  // namespace

void* EmulatedCard::mmap(int fd, size_t length, int prot) {
  std::lock_guard<std::mutex> lock(mutex_);
  Client* c = clientOf(fd);
  if (!c) {
    errno = EBADF;
    return MAP_FAILED;
  }
  if (c->buffer || length == 0) {
    errno = EBUSY;
    return MAP_FAILED;
  }
  void* area = ::mmap(nullptr, length, prot, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return area;
  c->buffer = static_cast<uint8_t*>(area);
  c->bufferLength = length;
  return area;
}

void EmulatedCard::munmap(void* address, size_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : clients_) {
    Client& c = *entry.second;
    if (c.buffer != address) continue;
    if (c.iso) c.iso->running = false;  // the controller must not write into freed memory
    c.buffer = nullptr;
    c.bufferLength = 0;
  }
}

int EmulatedCard::receiveContextsInUse() const {
  int inUse = 0;
  for (const auto& entry : clients_) {
    const IsoContext* ctx = entry.second->iso.get();
    inUse += ctx && ctx->type == FW_CDEV_ISO_CONTEXT_RECEIVE;
  }
  return inUse;
}

int EmulatedCard::createIsoContext(Client& c, fw_cdev_create_iso_context& a) {
  if (c.iso) return fail(EBUSY);
  if (a.type == FW_CDEV_ISO_CONTEXT_RECEIVE) {
    if (a.channel > 63 || a.header_size < 4 || (a.header_size & 3)) return fail(EINVAL);
    // The controller has a fixed number of receive contexts: with all of them taken, the
    // kernel's fw_iso_context_create fails with EBUSY.
    if (receiveContextsInUse() >= settings_.receiveContexts) return fail(EBUSY);
  } else if (a.type == FW_CDEV_ISO_CONTEXT_TRANSMIT) {
    if (a.channel > 63 || a.speed > 5) return fail(EINVAL);
  } else {
    return fail(EINVAL);  // multichannel reception: no library here asks for it
  }
  c.iso = std::make_unique<IsoContext>();
  c.iso->type = a.type;
  c.iso->channel = a.channel;
  c.iso->headerSize = a.header_size;
  c.iso->closure = a.closure;
  a.handle = 0;
  writeStatus();
  return 0;
}

int EmulatedCard::queueIso(Client& c, fw_cdev_queue_iso& a) {
  if (!c.iso || a.handle != 0) return fail(EINVAL);
  IsoContext& ctx = *c.iso;
  uint64_t payload = a.data;
  uint64_t base = reinterpret_cast<uint64_t>(c.buffer);
  if (a.size && (!c.buffer || payload < base || payload > base + c.bufferLength))
    return fail(EINVAL);
  auto* p = reinterpret_cast<const uint8_t*>(a.packets);
  const uint8_t* end = p + a.size;
  int count = 0;
  while (p + sizeof(fw_cdev_iso_packet) <= end) {
    uint32_t control;
    memcpy(&control, p, 4);
    uint32_t length = control & 0xffff;
    uint32_t headerLength = control >> 24;
    bool interrupt = control & FW_CDEV_ISO_INTERRUPT;
    bool skip = control & FW_CDEV_ISO_SKIP;
    size_t inline_ = 0;
    if (ctx.type == FW_CDEV_ISO_CONTEXT_TRANSMIT) {
      if (headerLength % 4) return fail(EINVAL);
      inline_ = headerLength;
    } else if (headerLength == 0 || headerLength % ctx.headerSize) {
      return fail(EINVAL);
    }
    const uint8_t* next = p + 4 + inline_;
    if (next > end) return fail(EINVAL);
    if (payload + length > base + c.bufferLength) return fail(EINVAL);
    ctx.slots.push_back({static_cast<size_t>(payload - base), length, interrupt, skip});
    payload += length;
    p = next;
    ++count;
  }
  a.size -= static_cast<uint32_t>(p - reinterpret_cast<const uint8_t*>(a.packets));
  a.packets = reinterpret_cast<uint64_t>(p);
  a.data = payload;
  return count;
}

int EmulatedCard::startIso(Client& c, const fw_cdev_start_iso& a) {
  if (!c.iso || a.handle != 0) return fail(EINVAL);
  if (c.iso->type == FW_CDEV_ISO_CONTEXT_RECEIVE && (a.tags == 0 || a.tags > 15 || a.sync > 15))
    return fail(EINVAL);
  c.iso->tags = a.tags;
  c.iso->running = true;
  c.iso->nextCycle = cycleNow() + 1;
  return 0;
}

int EmulatedCard::stopIso(Client& c) {
  if (!c.iso) return fail(EINVAL);
  // A stopped context forgets its queued buffers: the library queues afresh before starting.
  c.iso->running = false;
  c.iso->slots.clear();
  c.iso->headers.clear();
  return 0;
}

int EmulatedCard::flushIso(Client& c) {
  if (!c.iso) return fail(EINVAL);
  if (!c.iso->headers.empty()) flushIsoHeaders(c, *c.iso, cycleNow());
  return 0;
}

uint64_t EmulatedCard::cycleNow() const {
  auto elapsed = Clock::now() - epoch_;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 125;
}

int EmulatedCard::transmitChannelAt(uint64_t cycle) const {
  for (auto it = transmitChanges_.rbegin(); it != transmitChanges_.rend(); ++it) {
    if (it->first <= cycle) return it->second;
  }
  return -1;
}

size_t EmulatedCard::buildPayload(uint64_t cycle, uint8_t* out, uint8_t* sy) {
  unsigned slot = cycle % 8;
  uint64_t first = cycle / 8 * kPerPattern;
  for (unsigned i = 0; i < slot; ++i) first += kPattern[i];
  unsigned count = kPattern[slot];
  // CIP header: SID 0, DBS 6, FN 3 (eight blocks a source packet), SPH 1, DBC; then FMT 0x20.
  uint32_t cip0 = 6u << 16 | 3u << 14 | 1u << 10 | static_cast<uint32_t>((first * 8) & 0xff);
  uint32_t cip1 = 2u << 30 | 0x20u << 24;
  uint32_t q[2] = {htonl(cip0), htonl(cip1)};
  memcpy(out, q, 8);
  // What the tuned channel carries: the stream, the stream copy-protected, or no signal; the
  // CIP framing and the counter stay the same whatever it carries.
  uint32_t channel = model_->channel();
  const bool protect = settings_.protectedChannels.count(channel) > 0;
  const bool empty = settings_.emptyChannels.count(channel) > 0;
  *sy = protect ? vbox::kProtectedSy : 0;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t* sp = out + 8 + 192 * i;
    uint32_t timeStamp = htonl(static_cast<uint32_t>((cycle % kCyclesPerSecond) << 12 | i * 1000));
    memcpy(sp, &timeStamp, 4);
    if (empty) {
      vbox::nullPacket(first + i, sp + 4);
    } else {
      vbox::syntheticPacket(first + i, channel, sp + 4);
      if (protect) vbox::scramblePacket(sp + 4);
    }
    if (corruptPending_) {
      --corruptPending_;
      sp[4] = 0x00;  // the sync byte
    }
  }
  return 8 + 192 * count;
}

void EmulatedCard::runIsoContexts() {
  uint64_t now = cycleNow();
  uint8_t scratch[kMaxPayload];
  for (auto& entry : clients_) {
    Client& c = *entry.second;
    if (!c.iso || !c.iso->running || !c.buffer) continue;
    IsoContext& ctx = *c.iso;
    for (; ctx.nextCycle <= now; ++ctx.nextCycle) {
      uint64_t cycle = ctx.nextCycle;
      if (ctx.type == FW_CDEV_ISO_CONTEXT_TRANSMIT) {
        transmitCycle(c, ctx, cycle);
        continue;
      }
      if (transmitChannelAt(cycle) != static_cast<int>(ctx.channel)) continue;
      if (!(ctx.tags & 2)) continue;  // the box sends with tag 1 (CIP headers)
      uint8_t sy = 0;
      size_t length = buildPayload(cycle, scratch, &sy);
      if (length > 8 && dropPending_) {
        --dropPending_;
        continue;
      }
      receiveCycle(c, ctx, cycle, scratch, length, sy);
    }
  }
}

void EmulatedCard::receiveCycle(Client& c, IsoContext& ctx, uint64_t cycle, uint8_t* payload,
                                size_t length, uint8_t sy) {
  // Without a queued buffer the controller has nowhere to put the packet: it is lost, and
  // nothing says so but the gap in the data block counter.
  if (ctx.slots.empty()) {
    ++overruns_;
    return;
  }
  IsoSlot slot = ctx.slots.front();
  ctx.slots.pop_front();
  size_t stored = std::min<size_t>(length, slot.length);
  memcpy(c.buffer + slot.offset, payload, stored);
  uint32_t header[2] = {htonl(static_cast<uint32_t>(length) << 16 | 1u << 14 | ctx.channel << 8 |
                              0xAu << 4 | (sy & 0xFu)),
                        htonl(stampOf(cycle))};
  size_t headerBytes = std::min<size_t>(ctx.headerSize, sizeof header);
  auto bytes = reinterpret_cast<const uint8_t*>(header);
  ctx.headers.insert(ctx.headers.end(), bytes, bytes + headerBytes);
  ctx.headers.resize(ctx.headers.size() + (ctx.headerSize - headerBytes), 0);
  if (slot.interrupt || ctx.headers.size() + ctx.headerSize > kHeaderBufferSize)
    flushIsoHeaders(c, ctx, cycle);
}

void EmulatedCard::transmitCycle(Client& c, IsoContext& ctx, uint64_t cycle) {
  // Nobody on this bus listens; the packets just go, one a cycle.
  if (ctx.slots.empty()) return;
  IsoSlot slot = ctx.slots.front();
  ctx.slots.pop_front();
  uint32_t stamp = htonl(stampOf(cycle));
  auto bytes = reinterpret_cast<const uint8_t*>(&stamp);
  ctx.headers.insert(ctx.headers.end(), bytes, bytes + 4);
  if (slot.interrupt || ctx.headers.size() + 4 > kHeaderBufferSize) flushIsoHeaders(c, ctx, cycle);
}

void EmulatedCard::flushIsoHeaders(Client& c, IsoContext& ctx, uint64_t cycle) {
  std::vector<uint8_t> event(sizeof(fw_cdev_event_iso_interrupt) + ctx.headers.size());
  auto* e = reinterpret_cast<fw_cdev_event_iso_interrupt*>(event.data());
  e->closure = ctx.closure;
  e->type = FW_CDEV_EVENT_ISO_INTERRUPT;
  e->cycle = stampOf(cycle);
  e->header_length = static_cast<uint32_t>(ctx.headers.size());
  memcpy(e->header, ctx.headers.data(), ctx.headers.size());
  ctx.headers.clear();
  queueEvent(c, event);
}

}  // namespace kbus
