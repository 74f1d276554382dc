// Talks to systemd when it runs the daemon as a Type=notify service: READY=1 once the daemon
// listens, WATCHDOG=1 from the event loop at half the watchdog interval (so that a daemon whose
// loop hangs is restarted), STOPPING=1 on the way out. Without libsystemd, or outside systemd
// (no NOTIFY_SOCKET), it does nothing.
#pragma once

#include "platform/loop/event_loop.h"

namespace app {

class ServiceNotifier {
 public:
  // Reports readiness and starts the watchdog pings on `loop` (which must outlive this).
  explicit ServiceNotifier(loop::EventLoop& loop);
  // Reports that the daemon is stopping.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Whether the daemon was built to talk to systemd.
  static bool available();

 private:
  loop::Timer watchdog_;
};

}  // namespace app
