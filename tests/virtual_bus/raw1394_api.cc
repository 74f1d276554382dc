// libraw1394's API (the real header's signatures) over the virtual bus. Only the exported
// raw1394_* functions are visible outside the library.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "virtual_bus.h"

// C linkage keeps the names unmangled, so callers built against the real header link to these
// definitions.
#define API extern "C" __attribute__((visibility("default")))

using vbus::Bus;

namespace {

// Stands in until a client sets its own handler. raw1394_loop_iterate does not store the new
// generation itself, so a replacement handler has to call raw1394_update_generation.
int defaultBusResetHandler(raw1394handle_t handle, unsigned int generation) {
  handle->generation = generation;
  return 0;
}

// The first expiry and the repeat use the same period. A period of 0 disarms the timer, which is
// how reception is stopped.
void armTimer(raw1394handle_t h, long periodNanoseconds) {
  itimerspec spec{};
  spec.it_interval.tv_nsec = periodNanoseconds;
  spec.it_value.tv_nsec = periodNanoseconds;
  timerfd_settime(h->timerFd, 0, &spec, nullptr);
}

// Hands over the isochronous packets of the cycles that have passed since the last call.
int deliverIso(raw1394handle_t h) {
  Bus& bus = Bus::instance();
  uint64_t now = bus.cycleNow();
  uint64_t from = h->isoNextCycle;
  // With room for 100 packets, a next cycle of 1000 and a current cycle of 1250, cycles 1000 to
  // 1149 are lost and delivery resumes at 1150.
  if (now > from + h->isoBufferPackets) {
    // The receive buffer overflowed while nobody read it: those packets are lost.
    for (uint64_t c = from; c < now - h->isoBufferPackets; ++c) {
      // Only cycles that carried a packet on this channel count as dropped; idle cycles lose
      // nothing.
      if (bus.transmitChannelAt(c) == h->isoChannel) ++h->isoDropped;
    }
    from = now - h->isoBufferPackets;
  }
  uint8_t payload[Bus::kMaxPayload];
  for (uint64_t c = from; c < now; ++c) {
    if (bus.transmitChannelAt(c) != h->isoChannel) continue;
    size_t length = bus.buildPayload(c, payload);
    // A payload of 8 bytes is a bare CIP header with no data. The length is tested first, so such
    // a packet does not use up a requested drop.
    if (length > 8 && bus.takeDrop()) {
      ++h->isoDropped;
      continue;
    }
    // The count is cleared before the handler runs, so each loss is reported once, with the next
    // packet that gets through.
    unsigned dropped = h->isoDropped;
    h->isoDropped = 0;
    // The 1 is the tag of a packet with a CIP header and the 0 is the sy field. The cycle number
    // wraps each second, so at 8000 cycles a second cycle 8003 is passed as 3.
    auto disposition = h->isoHandler(h, payload, static_cast<unsigned>(length),
                                     static_cast<unsigned char>(h->isoChannel), 1, 0,
                                     static_cast<unsigned>(c % vbus::kCyclesPerSecond), dropped);
    if (disposition == RAW1394_ISO_OK) continue;
    // This packet has been consumed whatever the handler answered, so a later call begins with the
    // cycle after it.
    h->isoNextCycle = c + 1;
    if (disposition == RAW1394_ISO_STOP) {
      h->isoRunning = false;
      armTimer(h, 0);
      return 0;
    }
    // A handler that only wants a pause leaves the timer armed, and the remaining cycles are
    // delivered on a later tick.
    return disposition == RAW1394_ISO_ERROR ? -1 : 0;
  }
  // The current cycle was not looked at, so the next call begins with it and no cycle is skipped
  // or repeated.
  h->isoNextCycle = now;
  return 0;
}

}  // namespace

API raw1394handle_t raw1394_new_handle(void) {
  auto* h = new raw1394_handle;
  // Both descriptors are non-blocking because raw1394_loop_iterate reads each of them on every
  // pass, ready or not.
  h->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  h->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  h->pollFd = epoll_create1(EPOLL_CLOEXEC);
  if (h->eventFd < 0 || h->timerFd < 0 || h->pollFd < 0) {
    for (int fd : {h->eventFd, h->timerFd, h->pollFd}) {
      if (fd >= 0) close(fd);
    }
    delete h;
    return nullptr;
  }
  // Clients poll a single descriptor, so the epoll set makes it readable when either an event or a
  // timer tick is waiting.
  for (int fd : {h->eventFd, h->timerFd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(h->pollFd, EPOLL_CTL_ADD, fd, &event);
  }
  h->busResetHandler = defaultBusResetHandler;
  // The bus learns of the handle last, when its descriptors and default handler are in place.
  Bus::instance().addHandle(h);
  return h;
}

API raw1394handle_t raw1394_new_handle_on_port(int port) {
  raw1394handle_t h = raw1394_new_handle();
  if (h && raw1394_set_port(h, port) != 0) {
    raw1394_destroy_handle(h);
    return nullptr;
  }
  return h;
}

API void raw1394_destroy_handle(raw1394handle_t h) {
  if (!h) return;
  // The bus has to let go of the handle before its descriptors are closed and its memory is freed,
  // or it would keep a dangling pointer.
  Bus::instance().removeHandle(h);
  close(h->pollFd);
  close(h->eventFd);
  close(h->timerFd);
  delete h;
}

API int raw1394_get_port_info(raw1394handle_t, struct raw1394_portinfo* pinf, int maxports) {
  if (maxports >= 1 && pinf) {
    pinf[0].nodes = Bus::instance().nodeCount();
    strncpy(pinf[0].name, "virtual-ohci0", sizeof pinf[0].name);
  }
  // The number of ports is returned even when maxports is 0, so a caller can ask for it before
  // providing an array.
  return 1;
}

API int raw1394_set_port(raw1394handle_t h, int port) {
  if (port != 0) {
    errno = ESRCH;
    return -1;
  }
  h->port = 0;
  // Choosing the port also brings the handle up to the current bus generation.
  h->generation = Bus::instance().generation();
  return 0;
}

API int raw1394_get_fd(raw1394handle_t h) { return h->pollFd; }
API void raw1394_set_userdata(raw1394handle_t h, void* data) { h->userdata = data; }
API void* raw1394_get_userdata(raw1394handle_t h) { return h->userdata; }
API nodeid_t raw1394_get_local_id(raw1394handle_t) { return Bus::instance().localId(); }
API nodeid_t raw1394_get_irm_id(raw1394handle_t) { return Bus::instance().irmId(); }
API int raw1394_get_nodecount(raw1394handle_t) { return Bus::instance().nodeCount(); }
// Returns the generation stored in the handle, which can lag behind the bus until a reset handler
// or raw1394_update_generation sets it.
API unsigned int raw1394_get_generation(raw1394handle_t h) { return h->generation; }
API void raw1394_update_generation(raw1394handle_t h, unsigned int generation) {
  h->generation = generation;
}
API int raw1394_get_speed(raw1394handle_t, nodeid_t) { return RAW1394_ISO_SPEED_400; }
API int raw1394_busreset_notify(raw1394handle_t, int) { return 0; }

// Like the other setters below, returns the previous handler so that the caller can chain to it or
// restore it.
API bus_reset_handler_t raw1394_set_bus_reset_handler(raw1394handle_t h, bus_reset_handler_t n) {
  bus_reset_handler_t old = h->busResetHandler;
  h->busResetHandler = n;
  return old;
}
API tag_handler_t raw1394_set_tag_handler(raw1394handle_t h, tag_handler_t n) {
  tag_handler_t old = h->tagHandler;
  h->tagHandler = n;
  return old;
}
API arm_tag_handler_t raw1394_set_arm_tag_handler(raw1394handle_t h, arm_tag_handler_t n) {
  arm_tag_handler_t old = h->armTagHandler;
  h->armTagHandler = n;
  return old;
}
API fcp_handler_t raw1394_set_fcp_handler(raw1394handle_t h, fcp_handler_t n) {
  fcp_handler_t old = h->fcpHandler;
  h->fcpHandler = n;
  return old;
}
API int raw1394_start_fcp_listen(raw1394handle_t h) {
  h->fcpListening = true;
  return 0;
}
API int raw1394_stop_fcp_listen(raw1394handle_t h) {
  // FCP frames queued while listening is off are still taken from the queue by
  // raw1394_loop_iterate, but reach no handler.
  h->fcpListening = false;
  return 0;
}

API int raw1394_loop_iterate(raw1394handle_t h) {
  for (;;) {
    uint64_t count = 0;
    // A successful read also resets the descriptor. The number of expiries is ignored, since
    // deliverIso works out the elapsed cycles from the bus clock.
    bool tick = read(h->timerFd, &count, sizeof count) == sizeof count;
    bool signalled = read(h->eventFd, &count, sizeof count) == sizeof count;
    std::deque<raw1394_handle::Event> events;
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      // Swapping the queue out keeps the lock short: handlers run without it and may call back
      // into the library, and events queued meanwhile wait for the next call.
      events.swap(h->events);
    }
    for (auto& event : events) {
      if (event.kind == raw1394_handle::Event::kBusReset) {
        if (h->busResetHandler) h->busResetHandler(h, event.generation);
      } else if (h->fcpListening && h->fcpHandler) {
        // The 1 tells the handler that the frame is a response and not a command.
        h->fcpHandler(h, event.node, 1, event.bytes.size(), event.bytes.data());
      }
    }
    // Queued events are handled first, so a bus reset reaches the client before the packets of the
    // same pass. The result is the one from deliverIso, -1 if the handler reported an error.
    if (tick && h->isoRunning) return deliverIso(h);
    // Whatever made the descriptor readable has been served.
    if (tick || signalled || !events.empty()) return 0;
    // Nothing yet: block until the descriptor becomes readable, as the real library does.
    pollfd p{h->pollFd, POLLIN, 0};
    // A wait cut short by a signal also returns -1, with errno set to EINTR.
    if (poll(&p, 1, -1) < 0) return -1;
  }
}

API int raw1394_read(raw1394handle_t h, nodeid_t node, nodeaddr_t addr, size_t length,
                     quadlet_t* buffer) {
  return Bus::instance().read(h, node, addr, length, buffer);
}
API int raw1394_write(raw1394handle_t h, nodeid_t node, nodeaddr_t addr, size_t length,
                      quadlet_t* data) {
  return Bus::instance().write(h, node, addr, length, data);
}
API int raw1394_lock(raw1394handle_t h, nodeid_t node, nodeaddr_t addr, unsigned int extcode,
                     quadlet_t data, quadlet_t arg, quadlet_t* result) {
  return Bus::instance().lock(h, node, addr, extcode, data, arg, result);
}
API int raw1394_lock64(raw1394handle_t, nodeid_t, nodeaddr_t, unsigned int, octlet_t, octlet_t,
                       octlet_t*) {
  errno = ENOSYS;
  return -1;
}
API int raw1394_start_async_send(raw1394handle_t, size_t, size_t, unsigned int, quadlet_t*,
                                 unsigned long) {
  errno = ENOSYS;
  return -1;
}
API int raw1394_arm_register(raw1394handle_t, nodeaddr_t, size_t, byte_t*, octlet_t, arm_options_t,
                             arm_options_t, arm_options_t) {
  errno = ENOSYS;  // the local node hosts no plug registers on this bus
  return -1;
}
API int raw1394_arm_unregister(raw1394handle_t, nodeaddr_t) {
  errno = ENOSYS;
  return -1;
}

API int raw1394_reset_bus(raw1394handle_t) {
  Bus::instance().busReset();
  return 0;
}
API int raw1394_reset_bus_new(raw1394handle_t h, int) { return raw1394_reset_bus(h); }
API raw1394_errcode_t raw1394_get_errcode(raw1394handle_t h) { return h->errcode; }
API int raw1394_errcode_to_errno(raw1394_errcode_t errcode) {
  // A negative code is a negated errno, so -EAGAIN becomes EAGAIN; a positive code has no errno of
  // its own and becomes EIO.
  if (errcode < 0) return -errcode;
  return errcode == 0 ? 0 : EIO;
}
API const char* raw1394_get_libversion(void) { return "2.1.2-orvane-virtual-bus"; }
API int raw1394_wake_up(raw1394handle_t h) {
  uint64_t one = 1;
  // Makes a blocked raw1394_loop_iterate return 0 even though no event is queued.
  return write(h->eventFd, &one, sizeof one) == sizeof one ? 0 : -1;
}

API int raw1394_channel_modify(raw1394handle_t, unsigned int channel,
                               enum raw1394_modify_mode mode) {
  // Any mode other than RAW1394_MODIFY_ALLOC is treated as a release.
  return Bus::instance().modifyChannel(channel, mode == RAW1394_MODIFY_ALLOC);
}
API int raw1394_bandwidth_modify(raw1394handle_t, unsigned int bandwidth,
                                 enum raw1394_modify_mode mode) {
  return Bus::instance().modifyBandwidth(bandwidth, mode == RAW1394_MODIFY_ALLOC);
}

API int raw1394_read_cycle_timer(raw1394handle_t, u_int32_t* cycleTimer, u_int64_t* localTime) {
  // The result packs seconds modulo 128 from bit 25 and the cycle within the second from bit 12,
  // leaving the offset bits zero. At 8000 cycles a second, cycle 16005 is second 2, cycle 5.
  uint64_t cycle = Bus::instance().cycleNow();
  *cycleTimer = static_cast<uint32_t>((cycle / vbus::kCyclesPerSecond % 128) << 25 |
                                      (cycle % vbus::kCyclesPerSecond) << 12);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  *localTime = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return 0;
}

API int raw1394_iso_recv_init(raw1394handle_t h, raw1394_iso_recv_handler_t handler,
                              unsigned int bufPackets, unsigned int maxPacketSize,
                              unsigned char channel, enum raw1394_iso_dma_recv_mode, int) {
  // A handle receives one channel at a time: a second init is refused until raw1394_iso_shutdown.
  if (h->isoInitialised || channel > 63 || !handler) {
    errno = EINVAL;
    return -1;
  }
  h->isoHandler = handler;
  // At least one packet of buffer is kept, so that deliverIso does not treat every elapsed cycle
  // as overflow.
  h->isoBufferPackets = bufPackets ? bufPackets : 1;
  h->isoMaxPacketSize = maxPacketSize;
  h->isoChannel = channel;
  h->isoInitialised = true;
  return 0;
}
API int raw1394_iso_recv_start(raw1394handle_t h, int, int, int) {
  if (!h->isoInitialised) {
    errno = EINVAL;
    return -1;
  }
  if (Bus::instance().isoStartFails()) {
    errno = EBUSY;  // what the kernel says when no isochronous receive context is free
    return -1;
  }
  h->isoRunning = true;
  h->isoDropped = 0;
  // Reception begins at the current cycle, so packets sent before the start, or between a stop and
  // a restart, are neither delivered nor counted as dropped.
  h->isoNextCycle = Bus::instance().cycleNow();
  armTimer(h, 2000000);  // every 16 cycles
  return 0;
}
// Has nothing to do, as packets reach the handler only through raw1394_loop_iterate.
API int raw1394_iso_recv_flush(raw1394handle_t) { return 0; }
// The channel and handler are kept, so raw1394_iso_recv_start can follow without another init.
API void raw1394_iso_stop(raw1394handle_t h) {
  h->isoRunning = false;
  armTimer(h, 0);
}
API void raw1394_iso_shutdown(raw1394handle_t h) {
  raw1394_iso_stop(h);
  h->isoInitialised = false;
  h->isoHandler = nullptr;
}
API int raw1394_iso_xmit_init(raw1394handle_t, raw1394_iso_xmit_handler_t, unsigned int,
                              unsigned int, unsigned char, enum raw1394_iso_speed, int) {
  errno = ENOSYS;  // the virtual bus only receives
  return -1;
}
API int raw1394_iso_xmit_start(raw1394handle_t, int, int) {
  errno = ENOSYS;
  return -1;
}
API int raw1394_iso_xmit_sync(raw1394handle_t) {
  errno = ENOSYS;
  return -1;
}
