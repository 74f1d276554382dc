// The daemon's executable on the emulated FireWire kernel, driven through its command line and
// TCP. ORVANE_KERNEL_BUS_DAEMON names another executable to run instead of the one built here.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kernel_bus {

using testing_support::kStartUpLine;

// A daemon on a port of its own, with no channel-change pause, and `args` after that. It runs
// with this program's environment: the preloaded card and the control directory.
struct Daemon : testing_support::ListeningDaemon {
  explicit Daemon(const std::vector<std::string>& args)
      : ListeningDaemon(args, getenv("ORVANE_KERNEL_BUS_DAEMON")
                                  ? getenv("ORVANE_KERNEL_BUS_DAEMON")
                                  : testing_support::daemonPath()) {}
};

}  // namespace kernel_bus
