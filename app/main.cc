// Process entry: builds the encoder, applies the command line from left to right, then serves
// commands until SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "device/orvane_firewire_network_encoder.h"

namespace {

// Ends the process at once, as a usage error or --help does: the encoder is not torn down.
// Every stream is flushed first (the usage lines, a file that an earlier --record writes); no
// static destructor runs, since threads of the device services may still be running.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Applies the options in order; stops at the first argument that does not begin with '-'.
void applyCommandLine(OrvaneFirewireNetworkEncoder& encoder, int argc, char** argv) {
  int i = 1;
  while (i < argc) {
    const std::string argument = argv[i];
    if (argument.empty() || argument[0] != '-') return;
    // One or two leading dashes are the same.
    std::string name = argument.substr(1);
    if (!name.empty() && name[0] == '-') name.erase(0, 1);

    if (name == "help") {
      std::cout << "--list: list connected FireWire devices\n"
                << "--configfile <file>: read configuration from file\n";
      exitNow(0);
    }
    if (name == "list") {
      encoder.listFirewireDevices(std::cout);
      i += 1;
      continue;
    }
    if (name == "on" || name == "off") {
      encoder.power(name == "on");
      i += 1;
      continue;
    }
    if (i + 1 >= argc) exitNow(-1);
    if (name == "channel") {
      encoder.channelChange(argv[i + 1]);
      i += 2;
    } else if (name == "record") {
      if (i + 3 >= argc) {
        std::cerr << "--record <channel> <minutes> <filename>\n";
        exitNow(-1);
      }
      // In 64 bits: a long recording's milliseconds do not fit in 32.
      const int64_t durationMs = std::atoi(argv[i + 2]) * 60000LL;
      encoder.startRecording(argv[i + 1], durationMs, argv[i + 3], "", -1);
      i += 4;
    } else {
      encoder.setOption(name, argv[i + 1]);
      i += 2;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    OrvaneFirewireNetworkEncoder encoder;
    applyCommandLine(encoder, argc, argv);
    encoder.startListening();
    std::cout << "Starting OrvaneFirewireNetworkEncoder, listening for commands from Orvane.\n"
              << std::flush;
    // SIGTERM and SIGINT make the loop return, so that the encoder is destroyed: a recording in
    // progress is ended and its file closed with everything captured.
    RunLoopStopOnTerminationSignals();
    CFRunLoopRun();
  } catch (const std::exception& exception) {
    std::cerr << "Caught exception " << exception.what() << std::endl;
  }
  return 0;
}
