// The daemon's executable on the emulated FireWire kernel, driven through its command line and
// TCP. ORVANE_KERNEL_BUS_DAEMON names another executable to run instead of the one built here.
#pragma once

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kernel_bus {

inline const char kStartUpLine[] =
    "Starting OrvaneFirewireNetworkEncoder, listening for commands from Orvane.\n";

// A daemon on a port of its own, with no channel-change pause, and `args` after that. It runs
// with this program's environment: the preloaded card and the control directory.
struct Daemon {
  explicit Daemon(const std::vector<std::string>& args) : port(testing_support::freePort()) {
    const char* other = getenv("ORVANE_KERNEL_BUS_DAEMON");
    std::vector<std::string> argv{other ? other : testing_support::daemonPath(), "--portnumber",
                                  std::to_string(port), "--channelchangedelay", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<testing_support::Process>(argv);
  }
  bool listening() { return process->waitForOutput(kStartUpLine, 15); }
  // The reply without its line end.
  std::string send(const std::string& line) {
    std::string reply = testing_support::tcpExchange(port, line + "\r\n");
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
      reply.resize(reply.size() - 2);
    return reply;
  }
  // GET_SIZE as a number; -1 when the answer is not one.
  long long size() {
    std::string reply = send("GET_SIZE");
    return reply.empty() || !isdigit(static_cast<unsigned char>(reply[0])) ? -1
                                                                           : atoll(reply.c_str());
  }
  int port;
  std::unique_ptr<testing_support::Process> process;
};

}  // namespace kernel_bus
