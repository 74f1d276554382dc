// Measures what bus resets cost a recording on the emulated kernel: for each lag of the box's
// device file behind the reset, runs the daemon, records, raises resets one and a half seconds
// apart and reports the packets lost at each, or the reset after which nothing more arrived.
//   kernel_bus_reset_cost [resets] [lag...]     (defaults: 5 resets; lags 0 2 10 50 500)
// A lag is the box's file's, in ms ("20"), or the local node's ("local=20"); "keep=20" is the
// box's lag for a box that keeps its point-to-point count through resets. Each line ends with
// what STOP left on the bus (nothing, when the daemon takes its connection down whole).
// It starts the daemon built beside it (or ORVANE_KERNEL_BUS_DAEMON) with the card preloaded.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace {

using kernel_bus::Daemon;
using kernel_bus::KernelBusControl;

void measure(const std::string& lag, int resets) {
  bool local = lag.rfind("local=", 0) == 0;
  bool keep = lag.rfind("keep=", 0) == 0;
  std::string ms = local ? lag.substr(6) : keep ? lag.substr(5) : lag;
  KernelBusControl bus((local ? "local_lag_ms=" : "box_lag_ms=") + ms + "\n" +
                       (keep ? "keep_p2p_on_reset=1\n" : ""));
  const std::string label = (local ? "local " : keep ? "keep, box " : "box ") + ms + " ms";
  Daemon daemon({});
  if (!daemon.listening()) {
    printf("%-14s the daemon did not start: %s\n", label.c_str(), daemon.process->err().c_str());
    return;
  }
  std::string file = bus.file("capture.ts");
  if (daemon.send("START x|5|0|" + file + "|w") != "OK") {
    printf("%-14s START failed\n", label.c_str());
    return;
  }
  kernel_bus::sleepSeconds(1.5);
  int survived = 0;
  for (int reset = 0; reset < resets; ++reset) {
    bus.command("reset");
    long long after = daemon.size();
    kernel_bus::sleepSeconds(1.5);
    if (daemon.size() > after) ++survived;
  }
  daemon.send("STOP");
  auto status = bus.status();
  std::string left = "p2p " + status["p2p"] + ", sending on " + status["transmit_channel"] +
                     ", channels " + status["channels_available"] + ", bandwidth " +
                     status["bandwidth_available"];
  kernel_bus::CaptureRuns capture = kernel_bus::analyseCapture(testing_support::readFile(file));
  std::string lost;
  for (uint64_t gap : capture.gaps) lost += " " + std::to_string(gap);
  printf("%-14s %d of %d resets followed by more packets; packets lost at the gaps:%s%s%s\n",
         label.c_str(), survived, resets, lost.empty() ? " none" : lost.c_str(),
         capture.fault.empty() ? "" : "; damaged capture: ", capture.fault.c_str());
  printf("               after STOP: %s\n", left.c_str());
  if (survived < resets) {
    printf("               after a reset the recording stopped for good (%llu packets in all)\n",
           static_cast<unsigned long long>(capture.packets));
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("LD_PRELOAD", KERNEL_BUS_SHIM, 1);
  int resets = argc > 1 ? atoi(argv[1]) : 5;
  std::vector<std::string> lags(argv + std::min(argc, 2), argv + argc);
  if (lags.empty()) lags = {"0", "2", "10", "50", "500"};
  printf("lag            outcome (the stream is 15,000 TS packets a second)\n");
  for (const std::string& lag : lags) measure(lag, resets);
  return 0;
}
