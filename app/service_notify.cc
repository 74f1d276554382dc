#include "app/service_notify.h"

#include <chrono>
#include <cstdint>

#ifdef ORVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace app {

#ifdef ORVANE_HAVE_SYSTEMD

ServiceNotifier::ServiceNotifier(loop::EventLoop& loop) {
  sd_notify(0, "READY=1");
  uint64_t intervalUs = 0;
  if (sd_watchdog_enabled(0, &intervalUs) > 0 && intervalUs > 0) {
    // Pinged from the loop itself: a loop that no longer serves its timers no longer pings.
    watchdog_ =
        loop.every(std::chrono::microseconds(intervalUs / 2), [] { sd_notify(0, "WATCHDOG=1"); });
  }
}

ServiceNotifier::~ServiceNotifier() {
  watchdog_.cancel();
  sd_notify(0, "STOPPING=1");
}

bool ServiceNotifier::available() { return true; }

#else

ServiceNotifier::ServiceNotifier(loop::EventLoop&) {}
ServiceNotifier::~ServiceNotifier() = default;
bool ServiceNotifier::available() { return false; }

#endif

}  // namespace app
