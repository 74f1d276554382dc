#include "platform/avs/linux/raw1394_handle.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace avs::linux_firewire {

bool serveEvents(raw1394handle_t handle, int waitMs) {
  bool served = false;
  // Bounded: a handle flooded with events must not keep its user here.
  for (int round = 0; round < 64; ++round) {
    pollfd p{raw1394_get_fd(handle), POLLIN, 0};
    int ready = poll(&p, 1, round == 0 ? waitMs : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLIN)) break;
    if (raw1394_loop_iterate(handle) < 0 && errno != EINTR) break;
    served = true;
  }
  return served;
}

bool retryServing(raw1394handle_t handle, const std::function<bool()>& attempt,
                  std::chrono::milliseconds budget, const std::function<bool()>& keepTrying) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (attempt()) return true;
    if (keepTrying && !keepTrying()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A served event (a reset reaching this handle, a device file appearing) may be what the
    // request waited for: try again at once; otherwise after a short wait.
    serveEvents(handle, static_cast<int>(std::min<int64_t>(left.count(), 50)));
  }
}

namespace {
// libraw1394 says EAGAIN for what a settling bus gives (a generation not yet served here, a
// node not acknowledging, a busy one); any other error is the node's answer and final.
bool settling() { return errno == EAGAIN; }
}  // namespace

std::optional<uint32_t> readQuadlet(raw1394handle_t handle, nodeid_t node, uint64_t address,
                                    std::chrono::milliseconds budget) {
  quadlet_t value = 0;
  bool ok = retryServing(
      handle, [&] { return raw1394_read(handle, node, address, 4, &value) == 0; }, budget,
      settling);
  if (!ok) return std::nullopt;
  return ntohl(value);
}

bool compareSwap(raw1394handle_t handle, nodeid_t node, uint64_t address, uint32_t expected,
                 uint32_t desired, uint32_t* old, std::chrono::milliseconds budget) {
  quadlet_t result = 0;
  bool ok = retryServing(
      handle,
      [&] {
        return raw1394_lock(handle, node, address, RAW1394_EXTCODE_COMPARE_SWAP, htonl(desired),
                            htonl(expected), &result) == 0;
      },
      budget, settling);
  if (!ok) return false;
  *old = ntohl(result);
  return true;
}

int ResourceManagerState::freeChannels() const { return __builtin_popcountll(channelsAvailable); }

std::optional<ResourceManagerState> readResourceManager(raw1394handle_t handle,
                                                        std::chrono::milliseconds budget) {
  const nodeid_t manager = raw1394_get_irm_id(handle);
  std::optional<uint32_t> bandwidth =
      readQuadlet(handle, manager, kBandwidthAvailableRegister, budget);
  if (!bandwidth) return std::nullopt;
  std::optional<uint32_t> hi = readQuadlet(handle, manager, kChannelsAvailableHiRegister, budget);
  if (!hi) return std::nullopt;
  std::optional<uint32_t> lo = readQuadlet(handle, manager, kChannelsAvailableLoRegister, budget);
  if (!lo) return std::nullopt;
  ResourceManagerState state;
  state.bandwidthAvailable = *bandwidth & 0x1fff;
  state.channelsAvailable = uint64_t{*hi} << 32 | *lo;
  return state;
}

namespace {
std::mutex optionsMutex;
BusOptions options;
}  // namespace

BusOptions busOptions() {
  std::lock_guard<std::mutex> lock(optionsMutex);
  return options;
}

void setBusOptions(const BusOptions& value) {
  std::lock_guard<std::mutex> lock(optionsMutex);
  options = value;
}

}  // namespace avs::linux_firewire
