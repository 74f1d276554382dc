// The card's ioctls for asynchronous transactions, address ranges, isochronous resources and
// device information, and the requests the nodes on the bus answer.
#include <arpa/inet.h>
#include <linux/firewire-constants.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/kernel_bus/card_internals.h"

namespace kbus {
namespace {

// getInfo() hands this version to the client. The version the client gives in return is kept in
// Client::abi, where values of 4 and up select the newer event layout in deliverWrite() and
// region_end in allocate().
constexpr uint32_t kCdevAbiVersion = 5;

// Gives the system call convention, -1 with errno set, so a handler can reject a request with a
// single return statement.
int fail(int error) {
  errno = error;
  return -1;
}

bool isWrite(uint32_t tcode) {
  return tcode == TCODE_WRITE_QUADLET_REQUEST || tcode == TCODE_WRITE_BLOCK_REQUEST;
}
bool isRead(uint32_t tcode) {
  return tcode == TCODE_READ_QUADLET_REQUEST || tcode == TCODE_READ_BLOCK_REQUEST;
}
// The kernel header numbers its lock codes in one unbroken run from mask-swap to vendor-dependent,
// so a range test covers them.
bool isLock(uint32_t tcode) {
  return tcode >= TCODE_LOCK_MASK_SWAP && tcode <= TCODE_LOCK_VENDOR_DEPENDENT;
}

// Reads a big-endian quadlet as a host value. There is no bounds check: the caller must know that
// at + 4 bytes exist, as lockRegister() does by requiring an 8-byte payload first. The memcpy
// avoids an unaligned read.
uint32_t quadletAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t q;
  memcpy(&q, bytes.data() + at, 4);
  return ntohl(q);
}

// The inverse of quadletAt(): 0x12345678 becomes the bytes 12 34 56 78, the order in which they
// travel on the bus.
std::vector<uint8_t> quadletBytes(uint32_t value) {
  uint32_t q = htonl(value);
  auto p = reinterpret_cast<const uint8_t*>(&q);
  return std::vector<uint8_t>(p, p + 4);
}

}  // namespace

// These are the same requests that have a case in the switch of EmulatedCard::ioctl(). Nothing
// ties the two together, so a case added or removed there needs the same change here.
const std::vector<unsigned long>& handledIoctls() {
  static const std::vector<unsigned long> list = {
      FW_CDEV_IOC_GET_INFO,
      FW_CDEV_IOC_SEND_REQUEST,
      FW_CDEV_IOC_ALLOCATE,
      FW_CDEV_IOC_DEALLOCATE,
      FW_CDEV_IOC_SEND_RESPONSE,
      FW_CDEV_IOC_INITIATE_BUS_RESET,
      FW_CDEV_IOC_ADD_DESCRIPTOR,
      FW_CDEV_IOC_REMOVE_DESCRIPTOR,
      FW_CDEV_IOC_CREATE_ISO_CONTEXT,
      FW_CDEV_IOC_QUEUE_ISO,
      FW_CDEV_IOC_START_ISO,
      FW_CDEV_IOC_STOP_ISO,
      FW_CDEV_IOC_GET_CYCLE_TIMER,
      FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE_ONCE,
      FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE_ONCE,
      FW_CDEV_IOC_GET_SPEED,
      FW_CDEV_IOC_SEND_BROADCAST_REQUEST,
      FW_CDEV_IOC_SEND_STREAM_PACKET,
      FW_CDEV_IOC_GET_CYCLE_TIMER2,
      FW_CDEV_IOC_SEND_PHY_PACKET,
      FW_CDEV_IOC_FLUSH_ISO,
  };
  return list;
}

// Holds mutex_ for the whole request. The handlers called from the switch therefore run with it
// locked and must not lock it again, as a std::mutex is not recursive. A return of 0 often means
// only that the request was accepted: the outcome of a transaction or resource request arrives as
// an event on the file.
int EmulatedCard::ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  Client* client = clientOf(fd);
  if (!client) return fail(EBADF);
  Client& c = *client;
  // A device that has gone refuses everything, as the kernel's shut-down devices do.
  if (c.device->state == Device::kShutdown) return fail(ENODEV);
  // GET_SPEED has no argument structure and answers through the return value, so it alone may come
  // with a null pointer. The other cases dereference theirs without a further test.
  if (request != FW_CDEV_IOC_GET_SPEED && !argument) return fail(EFAULT);
  switch (request) {
    case FW_CDEV_IOC_GET_INFO:
      return getInfo(c, *static_cast<fw_cdev_get_info*>(argument));
    case FW_CDEV_IOC_SEND_REQUEST:
      return sendRequest(c, *static_cast<fw_cdev_send_request*>(argument), false);
    case FW_CDEV_IOC_SEND_BROADCAST_REQUEST:
      return sendRequest(c, *static_cast<fw_cdev_send_request*>(argument), true);
    case FW_CDEV_IOC_SEND_STREAM_PACKET: {
      // Nobody on this bus listens to asynchronous streams; the packet goes out all the same.
      auto& a = *static_cast<fw_cdev_send_stream_packet*>(argument);
      if (a.channel > 63 || a.tag > 3 || a.sy > 15 || a.speed > SCODE_3200) return fail(EINVAL);
      // A stale generation is not an ioctl error. The call still returns 0 and the response event
      // carries the code, as with sendRequest().
      if (a.generation != generation_) {
        respond(c, a.closure, {RCODE_GENERATION, {}});
      } else {
        respond(c, a.closure, {RCODE_COMPLETE, {}});
      }
      return 0;
    }
    case FW_CDEV_IOC_ALLOCATE:
      return allocate(c, *static_cast<fw_cdev_allocate*>(argument));
    case FW_CDEV_IOC_DEALLOCATE:
      // erase() returns the number of entries removed, so a handle that is unknown or already
      // released gives EINVAL.
      return c.handlers.erase(static_cast<fw_cdev_deallocate*>(argument)->handle) ? 0
                                                                                  : fail(EINVAL);
    case FW_CDEV_IOC_SEND_RESPONSE:
      return sendResponse(c, *static_cast<fw_cdev_send_response*>(argument));
    case FW_CDEV_IOC_INITIATE_BUS_RESET: {
      auto& a = *static_cast<fw_cdev_initiate_bus_reset*>(argument);
      if (a.type > FW_CDEV_SHORT_RESET) return fail(EINVAL);
      // The reset is scheduled, not made inside the call: after 10 ms for a short reset, 20 ms for
      // a long one.
      at(a.type == FW_CDEV_SHORT_RESET ? 10 : 20, [this] { busReset(); });
      return 0;
    }
    case FW_CDEV_IOC_ADD_DESCRIPTOR: {
      // The local node's ROM changes, and the kernel makes a bus reset for the others to see it.
      auto& a = *static_cast<fw_cdev_add_descriptor*>(argument);
      if (a.length == 0 || a.length > 256) return fail(EINVAL);
      // One counter numbers descriptors, address ranges and inbound requests alike, so within a
      // client a handle from one map does not also turn up in another.
      a.handle = c.nextHandle++;
      c.descriptors[a.handle] = a.key;
      at(10, [this] { busReset(); });
      return 0;
    }
    case FW_CDEV_IOC_REMOVE_DESCRIPTOR:
      if (!c.descriptors.erase(static_cast<fw_cdev_remove_descriptor*>(argument)->handle))
        return fail(EINVAL);
      at(10, [this] { busReset(); });
      return 0;
    case FW_CDEV_IOC_CREATE_ISO_CONTEXT:
      return createIsoContext(c, *static_cast<fw_cdev_create_iso_context*>(argument));
    case FW_CDEV_IOC_QUEUE_ISO:
      return queueIso(c, *static_cast<fw_cdev_queue_iso*>(argument));
    case FW_CDEV_IOC_START_ISO:
      return startIso(c, *static_cast<fw_cdev_start_iso*>(argument));
    case FW_CDEV_IOC_STOP_ISO:
      // createIsoContext() gives out handle 0 and a client has at most one context, so another
      // handle cannot be valid. The check is made here because stopIso() and flushIso() are not
      // passed the structure.
      if (static_cast<fw_cdev_stop_iso*>(argument)->handle != 0) return fail(EINVAL);
      return stopIso(c);
    case FW_CDEV_IOC_FLUSH_ISO:
      if (static_cast<fw_cdev_flush_iso*>(argument)->handle != 0) return fail(EINVAL);
      return flushIso(c);
    case FW_CDEV_IOC_GET_CYCLE_TIMER: {
      auto& a = *static_cast<fw_cdev_get_cycle_timer*>(argument);
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      // Wall-clock time in microseconds: 1 s and 500,000,000 ns give 1,500,000. The clock is read
      // right before the cycle timer, so that the two values describe nearly the same moment.
      a.local_time = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      a.cycle_timer = cycleTimer();
      return 0;
    }
    case FW_CDEV_IOC_GET_CYCLE_TIMER2: {
      auto& a = *static_cast<fw_cdev_get_cycle_timer2*>(argument);
      timespec now;
      // The client picks the clock, so an ID that the system does not know is reported as its own
      // bad argument.
      if (clock_gettime(a.clk_id, &now) != 0) return fail(EINVAL);
      a.tv_sec = now.tv_sec;
      a.tv_nsec = static_cast<int32_t>(now.tv_nsec);
      a.cycle_timer = cycleTimer();
      return 0;
    }
    case FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE_ONCE:
      return isoResourceOnce(c, *static_cast<fw_cdev_allocate_iso_resource*>(argument), true);
    case FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE_ONCE:
      return isoResourceOnce(c, *static_cast<fw_cdev_allocate_iso_resource*>(argument), false);
    case FW_CDEV_IOC_GET_SPEED:
      // The speed code itself is the result, so success is not necessarily 0 here: the default of
      // 2 means S400.
      return c.device->speed;
    case FW_CDEV_IOC_SEND_PHY_PACKET: {
      auto& a = *static_cast<fw_cdev_send_phy_packet*>(argument);
      if (!c.device->local) return fail(ENOSYS);
      // The second quadlet of a PHY packet must be the bitwise complement of the first: 0x00000000
      // goes with 0xffffffff.
      if (a.data[0] != ~a.data[1]) return fail(EINVAL);
      fw_cdev_event_phy_packet event{};
      event.closure = a.closure;
      event.type = FW_CDEV_EVENT_PHY_PACKET_SENT;
      event.rcode = a.generation == generation_ ? RCODE_COMPLETE : RCODE_GENERATION;
      event.length = 0;
      queueEvent(c, &event, sizeof event);
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// Besides answering, this stores what later calls depend on: the client's ABI version and its bus
// reset closure. Until it has run, abi is 0 and the client is treated as one of the oldest kind.
int EmulatedCard::getInfo(Client& c, fw_cdev_get_info& a) {
  c.abi = a.version;
  a.version = kCdevAbiVersion;
  a.card = 0;
  const std::vector<uint32_t>& rom = c.device->local ? localRom_ : boxRom_;
  if (a.rom) {
    // Copies no more than the client has room for, while rom_length below reports the full size.
    // For a ROM of 40 quadlets and a 64-byte buffer, 64 bytes are copied and 160 is reported, so
    // the client can see that it needs a larger buffer.
    size_t bytes = std::min<size_t>(a.rom_length, rom.size() * 4);
    memcpy(reinterpret_cast<void*>(a.rom), rom.data(), bytes);  // host order, as the kernel's
  }
  a.rom_length = static_cast<uint32_t>(rom.size() * 4);
  // Set before busResetEvent() is called with this client, so that call sees the new closure.
  c.busResetClosure = a.bus_reset_closure;
  // The current bus state is written straight to the client's memory instead of being queued, so a
  // client learns the generation and node IDs without waiting for a reset.
  if (a.bus_reset) {
    std::vector<uint8_t> event = busResetEvent(c);
    memcpy(reinterpret_cast<void*>(a.bus_reset), event.data(), event.size());
  }
  return 0;
}

// Header and data go into one buffer because the client reads an event as a single record, with
// length counting the data alone. Errors and completed writes have no data; the copy is then
// skipped, as an empty vector may have a null data pointer.
void EmulatedCard::respond(Client& to, uint64_t closure, const Outcome& outcome) {
  std::vector<uint8_t> event(sizeof(fw_cdev_event_response) + outcome.data.size());
  auto* e = reinterpret_cast<fw_cdev_event_response*>(event.data());
  e->closure = closure;
  e->type = FW_CDEV_EVENT_RESPONSE;
  e->rcode = outcome.rcode;
  e->length = static_cast<uint32_t>(outcome.data.size());
  if (!outcome.data.empty()) memcpy(e->data, outcome.data.data(), outcome.data.size());
  queueEvent(to, event);
}

// Rejects malformed requests through errno; whatever happens on the bus after that, including a
// missing node or an old generation, is reported by a response event while the call returns 0.
int EmulatedCard::sendRequest(Client& c, const fw_cdev_send_request& a, bool broadcast) {
  uint32_t tcode = a.tcode;
  // Only reads, writes and locks get past this test. boxRequest() relies on it: what is neither a
  // read nor a write is handled there as a lock.
  if (!isWrite(tcode) && !isRead(tcode) && !(isLock(tcode) && tcode != 0x18)) return fail(EINVAL);
  if (broadcast && !isWrite(tcode)) return fail(EINVAL);
  // A quadlet request is exactly 4 bytes long by definition; the other kinds may have up to 4096.
  if (a.length > 4096 || (tcode == TCODE_WRITE_QUADLET_REQUEST && a.length != 4) ||
      (tcode == TCODE_READ_QUADLET_REQUEST && a.length != 4))
    return fail(EINVAL);
  std::vector<uint8_t> payload;
  // A read has no payload. Its a.length is the number of bytes wanted, which is why routeRequest()
  // takes the length separately from the payload.
  if (!isRead(tcode) && a.length) {
    if (!a.data) return fail(EFAULT);
    auto p = reinterpret_cast<const uint8_t*>(a.data);
    payload.assign(p, p + a.length);
  }
  if (broadcast) {
    // Broadcast writes are never answered; the kernel completes them once sent.
    uint32_t rcode = a.generation == generation_ ? RCODE_COMPLETE : RCODE_GENERATION;
    respond(c, a.closure, {rcode, {}});
    return 0;
  }
  // The destination is the device file's node, whatever the request says.
  std::optional<Outcome> outcome = routeRequest(c, tcode, c.device->nodeId, a.generation, a.offset,
                                                payload, a.length, a.closure);
  // An empty result means that a local client owns the address. The answer then comes later, when
  // that client calls sendResponse().
  if (outcome) respond(c, a.closure, *outcome);
  return 0;
}

// The generation is tested before the destination, because a node ID has a meaning only within its
// generation. Only the local node needs `from` and `closure`, since only there can an answer be
// postponed.
std::optional<EmulatedCard::Outcome> EmulatedCard::routeRequest(
    Client& from, uint32_t tcode, uint16_t destination, unsigned generation, uint64_t offset,
    const std::vector<uint8_t>& payload, size_t length, uint64_t closure) {
  // The card refuses to send a packet of an older generation: node IDs may have changed.
  if (generation != generation_) return Outcome{RCODE_GENERATION, {}};
  if (destination == localId()) {
    return localRequest(from, tcode, offset, payload, length, closure);
  }
  // With the box gone its ID matches nobody, and the request falls through to the missing
  // acknowledgement.
  if (boxPresent_ && destination == boxId()) return boxRequest(tcode, offset, payload, length);
  return Outcome{RCODE_NO_ACK, {}};  // nobody acknowledges
}

// An atomic compare-and-swap on a register; the payload is the expected value followed by the new
// one. The old value is returned with RCODE_COMPLETE even when nothing changed, so the requester
// must compare it with what it expected. With reg at 4915, expecting 4915 and offering 4000 stores
// 4000 and returns 4915; expecting 4900 leaves 4915 in place and also returns 4915.
EmulatedCard::Outcome EmulatedCard::lockRegister(uint32_t& reg, uint32_t tcode,
                                                 const std::vector<uint8_t>& payload) {
  if (tcode != TCODE_LOCK_COMPARE_SWAP || payload.size() != 8) return {RCODE_TYPE_ERROR, {}};
  uint32_t compare = quadletAt(payload, 0), swap = quadletAt(payload, 4), old = reg;
  if (old == compare) reg = swap;
  return {RCODE_COMPLETE, quadletBytes(old)};
}

EmulatedCard::Outcome EmulatedCard::boxRequest(uint32_t tcode, uint64_t offset,
                                               const std::vector<uint8_t>& payload, size_t length) {
  if (isRead(tcode)) {
    uint64_t romEnd = kConfigRom + 4 * boxRom_.size();
    // A ROM read may cover any aligned run of quadlets that lies wholly inside the ROM. An offset
    // of kConfigRom + 8 with length 8 returns entries 2 and 3, turned from host order into bus
    // order.
    if (offset >= kConfigRom && offset + length <= romEnd && offset % 4 == 0 && length % 4 == 0) {
      std::vector<uint8_t> data;
      for (uint64_t at = offset; at < offset + length; at += 4) {
        std::vector<uint8_t> q = quadletBytes(boxRom_[(at - kConfigRom) / 4]);
        data.insert(data.end(), q.begin(), q.end());
      }
      return {RCODE_COMPLETE, data};
    }
    // Outside the ROM there are only single registers. The length is tested before the address, so
    // a block read of an unknown address is a type error, not an address error.
    if (length != 4) return {RCODE_TYPE_ERROR, {}};
    if (offset == kOutputMasterPlug) return {RCODE_COMPLETE, quadletBytes(oMPR_)};
    if (offset == kOutputPlug0) return {RCODE_COMPLETE, quadletBytes(oPCR_)};
    return {RCODE_ADDRESS_ERROR, {}};
  }
  if (isWrite(tcode)) {
    // A command frame must be written to the very start of the command register, and FCP limits a
    // frame to 512 bytes.
    if (offset != kFcpCommand) return {RCODE_ADDRESS_ERROR, {}};
    if (payload.size() > 512) return {RCODE_DATA_ERROR, {}};
    // Acknowledged now; the box works on the frame and answers in its own time.
    at(settings_.fcpDelayMs, [this, frame = payload] { boxTakesFrame(frame); });
    return {RCODE_COMPLETE, {}};
  }
  if (offset == kOutputMasterPlug) return lockRegister(oMPR_, tcode, payload);
  if (offset == kOutputPlug0) {
    // A broadcast-only plug takes no point-to-point connections.
    if (settings_.plugBroadcastOnly) return {RCODE_TYPE_ERROR, {}};
    // The register is updated first, so that transmissionChanged() works from the new plug value.
    Outcome outcome = lockRegister(oPCR_, tcode, payload);
    transmissionChanged();
    writeStatus();
    return outcome;
  }
  return {RCODE_ADDRESS_ERROR, {}};
}

// Tries the local ROM, then the resource manager's registers, then the FCP registers, then the
// ranges clients have allocated. An address served by an earlier step does not reach a client's
// handler through the last one. The result is empty only when a client has been asked to answer.
std::optional<EmulatedCard::Outcome> EmulatedCard::localRequest(Client& from, uint32_t tcode,
                                                                uint64_t offset,
                                                                const std::vector<uint8_t>& payload,
                                                                size_t length, uint64_t closure) {
  if (isRead(tcode) && offset >= kConfigRom &&
      offset + length <= kConfigRom + 4 * localRom_.size() && offset % 4 == 0 && length % 4 == 0) {
    std::vector<uint8_t> data;
    for (uint64_t a = offset; a < offset + length; a += 4) {
      std::vector<uint8_t> q = quadletBytes(localRom_[(a - kConfigRom) / 4]);
      data.insert(data.end(), q.begin(), q.end());
    }
    return Outcome{RCODE_COMPLETE, data};
  }
  // The resource manager's registers, which the kernel serves itself.
  uint32_t hi = static_cast<uint32_t>(channelsAvailable_ >> 32);
  // The 64-bit channel mask appears on the bus as two quadlet registers. Both halves are copied
  // out so that a lock can work on one of them, and are joined again afterwards.
  uint32_t lo = static_cast<uint32_t>(channelsAvailable_);
  uint32_t* reg = nullptr;
  if (offset == kBandwidthAvailable) reg = &bandwidthAvailable_;
  if (offset == kChannelsAvailableHi) reg = &hi;
  if (offset == kChannelsAvailableLo) reg = &lo;
  if (reg || offset == kBusManagerId) {
    // The register holds only the 6-bit physical ID: a node ID of 0xffc1 reads as 1. It is a
    // temporary, so locks on it are refused below.
    uint32_t busManager = localId() & 0x3f;
    if (!reg) reg = &busManager;
    if (isRead(tcode))
      return length == 4 ? Outcome{RCODE_COMPLETE, quadletBytes(*reg)}
                         : Outcome{RCODE_TYPE_ERROR, {}};
    if (!isLock(tcode) || reg == &busManager) return Outcome{RCODE_TYPE_ERROR, {}};
    Outcome outcome = lockRegister(*reg, tcode, payload);
    // Puts the halves back whichever register was locked. After a bandwidth lock or a failed
    // compare they are unchanged, and so is the mask.
    channelsAvailable_ = static_cast<uint64_t>(hi) << 32 | lo;
    writeStatus();
    return outcome;
  }
  // Ranges the local clients have allocated: they answer.
  if (isWrite(tcode) && offset >= kFcpCommand && offset < kFcpEnd) {
    // FCP registers are shared, so the write goes to each listening client and completes at once,
    // without waiting for one of them to answer.
    deliverWrite(localId(), offset, payload);
    return Outcome{RCODE_COMPLETE, {}};
  }
  for (auto& entry : clients_) {
    Client& owner = *entry.second;
    for (auto& [handle, h] : owner.handlers) {
      // The request must fit entirely inside the range; one that runs past its end does not match.
      // The first range that fits takes the request.
      if (offset < h.offset || offset + length > h.offset + h.length) continue;
      uint32_t inbound = owner.nextHandle++;
      // Remembers who is waiting, for sendResponse() to find by this handle. The serial is kept
      // with the descriptor because a closed descriptor number can be used again by a later open.
      owner.inbound[inbound] = Inbound{from.fd, from.serial, closure};
      std::vector<uint8_t> event(sizeof(fw_cdev_event_request2) + payload.size());
      auto* e = reinterpret_cast<fw_cdev_event_request2*>(event.data());
      e->closure = h.closure;
      e->type = FW_CDEV_EVENT_REQUEST2;
      e->tcode = tcode;
      e->offset = offset;
      e->source_node_id = localId();
      e->destination_node_id = localId();
      e->card = 0;
      e->generation = generation_;
      e->handle = inbound;
      // For a read this is the number of bytes the owner must supply, and no data follows the
      // structure.
      e->length = static_cast<uint32_t>(isRead(tcode) ? length : payload.size());
      if (!payload.empty()) memcpy(e->data, payload.data(), payload.size());
      if (isRead(tcode)) event.resize(sizeof(fw_cdev_event_request2));
      queueEvent(owner, event);
      return std::nullopt;
    }
  }
  return Outcome{RCODE_ADDRESS_ERROR, {}};
}

void EmulatedCard::deliverWrite(uint16_t source, uint64_t offset,
                                const std::vector<uint8_t>& data) {
  // Every client with a handler over the FCP registers hears a write to them.
  for (auto& entry : clients_) {
    Client& c = *entry.second;
    for (auto& [handle, h] : c.handlers) {
      // The whole write must lie inside the handler's range, so a handler for the response
      // register alone does not hear commands.
      if (offset < h.offset || offset + data.size() > h.offset + h.length) continue;
      uint32_t inbound = c.nextHandle++;
      // A blank entry names no requester. The client may still call sendResponse() with the
      // handle, which then succeeds without sending anything.
      c.inbound[inbound] = Inbound{};
      std::vector<uint8_t> event;
      // The original transaction code is not passed in, so it is derived from the size: 4 bytes
      // make a quadlet write, any other size a block write.
      uint32_t tcode = data.size() == 4 ? TCODE_WRITE_QUADLET_REQUEST : TCODE_WRITE_BLOCK_REQUEST;
      // Clients from ABI version 4 on understand the event with node IDs and generation. Older
      // ones must get the shorter structure, or they would look for the data at the wrong offset.
      if (c.abi >= 4) {
        event.resize(sizeof(fw_cdev_event_request2) + data.size());
        auto* e = reinterpret_cast<fw_cdev_event_request2*>(event.data());
        *e = fw_cdev_event_request2{h.closure, FW_CDEV_EVENT_REQUEST2,
                                    tcode,     offset,
                                    source,    localId(),
                                    0,         generation_,
                                    inbound,   static_cast<uint32_t>(data.size())};
        memcpy(e->data, data.data(), data.size());
      } else {
        event.resize(sizeof(fw_cdev_event_request) + data.size());
        auto* e = reinterpret_cast<fw_cdev_event_request*>(event.data());
        *e = fw_cdev_event_request{h.closure, FW_CDEV_EVENT_REQUEST,
                                   tcode,     offset,
                                   inbound,   static_cast<uint32_t>(data.size())};
        memcpy(e->data, data.data(), data.size());
      }
      queueEvent(c, event);
      // One event per client is enough, even if several of its handlers cover the address.
      break;
    }
  }
}

// Runs some time after the write was acknowledged, so the box may have been removed meanwhile.
// Changes of state and the log come first; the settings that affect only the reply are applied
// after them.
void EmulatedCard::boxTakesFrame(std::vector<uint8_t> frame) {
  if (!boxPresent_) return;
  // Must be read before respond(), which may tune the model to another channel; the stopAfterTune
  // test below compares the two.
  uint32_t channelBefore = model_->channel();
  std::vector<uint8_t> response = model_->respond(frame);
  // FCP carries whole quadlets: the log shows the frame to the end its operands give, and a
  // frame of another length is counted (boxes known to work are sent whole quadlets only).
  if (frame.size() % 4) ++unpaddedFrames_;
  size_t natural = frame.size();
  // With opcode 0x7C, the fifth byte counts the bytes after it. A count of 4 gives 9 bytes, sent
  // as 12, so the last three are padding and stay out of the log. Only one to three surplus bytes
  // in a whole-quadlet frame count as padding; anything else is logged as it came.
  if (frame.size() >= 5 && frame[2] == 0x7C) natural = 5u + frame[4];
  if (frame.size() >= 4 && frame[2] == 0xB2) natural = 4;
  bool padded = frame.size() % 4 == 0 && natural < frame.size() && frame.size() - natural < 4;
  logAvc(padded ? std::vector<uint8_t>(frame.begin(), frame.begin() + natural) : frame, response);
  // A rebooted box streams again once it is tuned.
  if (rebooted_ && frame.size() > 2 && frame[2] == 0x7C && !response.empty() &&
      response[0] == 0x09) {
    // Cleared before the call, so that transmissionChanged() sees a box that is no longer waiting
    // to be tuned.
    rebooted_ = false;
    transmissionChanged();
    writeStatus();
  }
  if (settings_.stopAfterTune && model_->channel() != channelBefore) {
    streamStopped_ = true;
    transmissionChanged();
    writeStatus();
  }
  // A silent box has still carried out, counted and logged the command; only its reply is
  // withheld.
  if (settings_.silent) return;
  // Rounds up to whole quadlets with zero bytes: 5 becomes 8, and 8 stays 8.
  if (settings_.padResponses) response.resize((response.size() + 3) / 4 * 4, 0);
  if (settings_.interim && !frame.empty() && frame[0] == 0x00) {
    std::vector<uint8_t> interim = frame;
    // The interim reply repeats the command with only its first byte changed to the interim code.
    // The final response follows after the configured delay.
    interim[0] = 0x0F;
    if (settings_.padResponses) interim.resize((interim.size() + 3) / 4 * 4, 0);
    boxSendsResponse(interim);
    at(settings_.interimDelayMs, [this, response] { boxSendsResponse(response); });
    return;
  }
  boxSendsResponse(response);
}

void EmulatedCard::boxSendsResponse(std::vector<uint8_t> response) {
  if (!boxPresent_) return;
  // Counts individual replies, not commands. With one loss pending and interim replies on, the
  // interim is lost and the final response still arrives.
  if (losePending_) {
    --losePending_;
    return;
  }
  deliverWrite(boxId(), kFcpResponse, response);
  if (settings_.duplicate || duplicatePending_) {
    if (duplicatePending_) --duplicatePending_;
    // The repeat goes straight to deliverWrite(), so it is neither lost nor duplicated in its
    // turn. The box may disappear within that millisecond, hence the second test.
    at(1, [this, response] {
      if (boxPresent_) deliverWrite(boxId(), kFcpResponse, response);
    });
  }
}

// Finds a place for an address range and writes the chosen start and handle back into the client's
// structure. Before ABI version 4 there is no region to search: the end equals offset + length, so
// the range fits exactly where asked or not at all.
int EmulatedCard::allocate(Client& c, fw_cdev_allocate& a) {
  uint64_t end = c.abi >= 4 ? a.region_end : a.offset + a.length;
  if (a.length == 0 || (a.offset & 3) || (a.length & 3) || end < a.offset + a.length)
    return fail(EINVAL);
  auto fcp = [](uint64_t start, uint64_t length) {
    return start >= kFcpCommand && start + length <= kFcpEnd;
  };
  // The lowest free place in the region; the FCP registers may be shared by any number.
  uint64_t start = a.offset;
  // Each overlap pushes the start up to the end of the range in the way, and the scan repeats
  // until a full pass moves nothing, since a range already passed may now overlap. Take a length
  // of 0x100 from 0x1000, with 0x1100-0x1200 visited before 0x1000-0x1100: the first pass moves to
  // 0x1100, the second to 0x1200, the third finds it free. The start only rises, so the loop ends.
  for (bool moved = true; moved && start + a.length <= end;) {
    moved = false;
    if (fcp(start, a.length)) break;
    for (auto& entry : clients_) {
      for (auto& [handle, h] : entry.second->handlers) {
        // Both ranges exclude their end, so neighbours that merely touch do not collide.
        if (start < h.offset + h.length && h.offset < start + a.length &&
            !fcp(h.offset, h.length)) {
          start = h.offset + h.length;
          moved = true;
        }
      }
    }
  }
  if (start + a.length > end) return fail(EBUSY);
  a.offset = start;
  a.handle = c.nextHandle++;
  c.handlers[a.handle] = Handler{start, a.length, a.closure};
  return 0;
}

// Completes a request that localRequest() left open. The entry is erased before anything else can
// return, so a handle can be answered once; a second try gives EINVAL.
int EmulatedCard::sendResponse(Client& c, const fw_cdev_send_response& a) {
  auto it = c.inbound.find(a.handle);
  if (it == c.inbound.end()) return fail(EINVAL);
  Inbound in = it->second;
  c.inbound.erase(it);
  if (in.requesterFd < 0) return 0;  // a write from another node: answered by the kernel
  Client* requester = clientOf(in.requesterFd);
  // The requester may have closed its file, and another open may have received the same number.
  // The serial tells them apart, and the answer is dropped without an error for the responder.
  if (!requester || requester->serial != in.requesterSerial) return 0;
  Outcome outcome{a.rcode, {}};
  if (a.length && a.data) {
    auto p = reinterpret_cast<const uint8_t*>(a.data);
    outcome.data.assign(p, p + a.length);
  }
  respond(*requester, in.closure, outcome);
  return 0;
}

// Takes or returns a channel and bandwidth together or not at all. A lack of either is not an
// ioctl error: the event then keeps channel -1 and bandwidth 0, which is how the client learns of
// it.
int EmulatedCard::isoResourceOnce(Client& c, const fw_cdev_allocate_iso_resource& a,
                                  bool allocate) {
  if ((a.channels == 0 && a.bandwidth == 0) || a.bandwidth > kAllBandwidth) return fail(EINVAL);
  fw_cdev_event_iso_resource e{};
  e.closure = a.closure;
  e.type = allocate ? FW_CDEV_EVENT_ISO_RESOURCE_ALLOCATED : FW_CDEV_EVENT_ISO_RESOURCE_DEALLOCATED;
  e.handle = -1;
  e.channel = -1;
  e.bandwidth = 0;
  // The first requested channel that the resource manager's register allows.
  int channel = -1;
  for (int ch = 0; ch < 64 && a.channels; ++ch) {
    if (!(a.channels >> ch & 1)) continue;
    // Channel 0 is the top bit and a set bit means free, so channel 5 is bit 58. Allocation looks
    // for a free channel and deallocation for a taken one, hence the comparison with `allocate`.
    bool free = channelsAvailable_ >> (63 - ch) & 1;
    if (free == allocate) {
      channel = ch;
      break;
    }
  }
  // Returned bandwidth may not lift the register above its full amount, so releasing more than was
  // taken is refused.
  bool bandwidthOk = allocate ? a.bandwidth <= bandwidthAvailable_
                              : bandwidthAvailable_ + a.bandwidth <= kAllBandwidth;
  // A request with no channels asks for bandwidth alone and must not fail for want of one.
  if ((a.channels == 0 || channel >= 0) && bandwidthOk) {
    if (channel >= 0) {
      // The search has established the bit's state, so flipping it clears it on allocation and
      // sets it on release.
      channelsAvailable_ ^= 1ull << (63 - channel);
      e.channel = channel;
    }
    if (allocate) {
      bandwidthAvailable_ -= a.bandwidth;
    } else {
      bandwidthAvailable_ += a.bandwidth;
    }
    e.bandwidth = static_cast<int32_t>(a.bandwidth);
  }
  queueEvent(c, &e, sizeof e);
  writeStatus();
  return 0;
}

// Uses the same epoch as cycleNow(), so the cycle numbers read here agree with the stamps on
// isochronous packets.
uint32_t EmulatedCard::cycleTimer() const {
  auto elapsed = Clock::now() - epoch_;
  // Multiplying before dividing keeps the fraction of a cycle that the low 12 bits need.
  uint64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 3072 /
                   125000;  // 24.576 MHz: 3072 ticks a cycle
  uint64_t cycles = ticks / 3072;
  // Seven bits of seconds, 13 of cycle and 12 of ticks. At 1,000,187,500 ns there are 24,580,608
  // ticks, or 8001 cycles and 1536 ticks: second 1, cycle 1, offset 1536, which is 0x02001600. The
  // seconds wrap to 0 after 127.
  return static_cast<uint32_t>((cycles / 8000 % 128) << 25 | (cycles % 8000) << 12 | ticks % 3072);
}

}  // namespace kbus
