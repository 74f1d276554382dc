/*
 * Builds the emulated card's settings from the text of box.conf. Defaults go in first, then each
 * key=value line overwrites its field, so a later line for the same key wins and an unknown key
 * changes nothing.
 */
#include "tests/kernel_bus/card_settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kbus {

std::set<uint32_t> parseChannelSet(const std::string& text) {
  std::set<uint32_t> channels;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, '+')) {
    // Skipping empty pieces makes "5++7" give {5, 7}; a piece that doesn't start with a number is
    // read as channel 0.
    if (!piece.empty() && piece != "none")
      channels.insert(static_cast<uint32_t>(std::strtoul(piece.c_str(), nullptr, 10)));
  }
  return channels;
}

CardSettings readCardSettings(const std::string& controlDir) {
  CardSettings s;
  // The top 24 bits of a GUID are its vendor id, so these two defaults agree; setting guid alone
  // leaves vendorId as it is.
  s.box.guid = 0x00E0A10000C0FFEEull;
  s.box.vendorId = 0x00E0A1;
  s.box.modelId = 0x00C0B0;
  s.box.vendorName = "Orvane Labs";
  s.box.modelName = "Virtual Cable Box";
  s.box.avcUnit = true;
  if (controlDir.empty()) return s;
  // If the file can't be opened, the loop never runs and the defaults stand.
  std::ifstream in(controlDir + "/box.conf");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // An empty line has no '=' and is dropped before line[0] is looked at. Nothing is trimmed:
    // "card =0" has the key "card " and matches nothing.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto hex = [&] { return std::strtoull(value.c_str(), nullptr, 16); };
    auto number = [&] { return std::atoi(value.c_str()); };
    // Any value but exactly "1" switches a flag off, even one that is on by default.
    bool on = value == "1";
    if (key == "card") s.card = on;
    if (key == "guid") s.box.guid = hex();
    if (key == "vendor_id") s.box.vendorId = static_cast<uint32_t>(hex());
    if (key == "model_id") s.box.modelId = static_cast<uint32_t>(hex());
    if (key == "vendor_name") s.box.vendorName = value;
    if (key == "model_name") s.box.modelName = value;
    if (key == "avc") s.box.avcUnit = on;
    if (key == "present") s.present = on;
    if (key == "box_lag_ms") s.boxLagMs = number();
    if (key == "local_lag_ms") s.localLagMs = number();
    if (key == "new_node_ms") s.newNodeMs = std::max(500, number());
    if (key == "shutdown_ms") s.shutdownMs = number();
    if (key == "fcp_delay_ms") s.fcpDelayMs = number();
    if (key == "interim_delay_ms") s.interimDelayMs = number();
    if (key == "interim") s.interim = on;
    if (key == "silent") s.silent = on;
    if (key == "duplicate") s.duplicate = on;
    if (key == "lose_responses") s.loseResponses = number();
    if (key == "pad_responses") s.padResponses = on;
    if (key == "reject_panel") s.rejectPanel = on;
    if (key == "channel_status") s.channelStatus = on;
    if (key == "drop_digit") {
      // atoi stops at the '!', so "3!" gives digit 3 with dropAlways set.
      s.dropDigit = number();
      s.dropAlways = !value.empty() && value.back() == '!';
    }
    if (key == "plug_online") s.plugOnline = on;
    if (key == "plug_broadcast_only") s.plugBroadcastOnly = on;
    if (key == "other_p2p") s.otherP2p = number();
    if (key == "other_channel") s.otherChannel = number();
    // Clamped before the cast, or -1 would become 4294967295 units.
    if (key == "other_bandwidth") s.otherBandwidth = static_cast<uint32_t>(std::max(0, number()));
    if (key == "other_channels") s.otherChannels = parseChannelSet(value);
    if (key == "ircontexts") s.receiveContexts = std::max(0, number());
    if (key == "stop_after_tune") s.stopAfterTune = on;
    if (key == "keep_p2p_on_reset") s.keepP2pOnReset = on;
    if (key == "protect") s.protectedChannels = parseChannelSet(value);
    if (key == "empty") s.emptyChannels = parseChannelSet(value);
  }
  return s;
}

}  // namespace kbus
