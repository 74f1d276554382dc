// What a control directory's box.conf says about the emulated card and the box on its bus
// (README.md lists the keys). Missing keys keep their defaults: one card, the box on the bus.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tests/virtual_bus/config_rom.h"

namespace kbus {

struct CardSettings {
  bool card = true;  // false: this machine has no FireWire at all
  vbus::RomDescription box;
  bool present = true;
  // Timing of the kernel's view of the nodes after a bus reset.
  int boxLagMs = 0;       // the box's device file hears of a reset this late
  int localLagMs = 0;     // the local node's device file hears of it this late
  int newNodeMs = 550;    // a node new on the bus gets its device file this late (at least 500)
  int shutdownMs = 2000;  // the device file of a node that left goes away this late
  // FCP behaviour.
  int fcpDelayMs = 3;         // the box answers this long after taking a frame
  int interimDelayMs = 60;    // after an INTERIM, the final response follows this late
  bool interim = false;       // CONTROL frames get an INTERIM first
  bool silent = false;        // frames are taken and never answered
  bool duplicate = false;     // every response arrives twice
  int loseResponses = 0;      // the first this many responses are lost
  bool padResponses = false;  // responses are zero-padded to whole quadlets
  bool rejectPanel = false;
  // The box's answers to tuning: it says its channel when asked (the tune function's STATUS
  // form), and drops the n-th digit of an entry (of every entry with '!').
  bool channelStatus = false;
  int dropDigit = 0;
  bool dropAlways = false;
  // The box's output plug.
  bool plugOnline = true;
  bool plugBroadcastOnly = false;  // a broadcast connection on channel 63; no p2p connections
  int otherP2p = 0;                // connections another controller holds on the plug
  int otherChannel = -1;           // ... and the channel it allocated for them
  // Isochronous resources another controller holds at the manager (taken again after resets).
  uint32_t otherBandwidth = 0;       // bandwidth units
  std::set<uint32_t> otherChannels;  // channels
  int receiveContexts = 4;           // the card's isochronous receive contexts
  bool stopAfterTune = false;        // the box stops streaming once its channel changes
  bool keepP2pOnReset = false;       // the box keeps its point-to-point counts through resets
  // The signal on each channel the box can tune.
  std::set<uint32_t> protectedChannels;  // copy-protected: sy 0x0C and scrambled data packets
  std::set<uint32_t> emptyChannels;      // no signal: null packets only
};

// "5+7" -> {5, 7}; "none" or "" -> {}.
std::set<uint32_t> parseChannelSet(const std::string& text);

// Reads <controlDir>/box.conf; an empty controlDir gives the defaults.
CardSettings readCardSettings(const std::string& controlDir);

}  // namespace kbus
