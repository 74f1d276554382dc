#include "platform/avs/linux/raw1394_handle.h"

#include <poll.h>

namespace avs::linux_firewire {

void catchUp(raw1394handle_t handle, const PortState& port) {
  // Bounded: a handle flooded with events must not keep its user here.
  for (int served = 0; served < 64; ++served) {
    pollfd p{raw1394_get_fd(handle), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || raw1394_loop_iterate(handle) < 0) break;
  }
  raw1394_update_generation(handle, port.generation);
}

}  // namespace avs::linux_firewire
