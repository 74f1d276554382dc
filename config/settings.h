// The daemon's settings, with their defaults, and the reader that applies options and
// configuration files to them from left to right. Depends on nothing but the standard library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "config/directory_prefix_map.h"

namespace config {

struct Settings {
  int32_t portNumber = 6969;         // TCP port for commands, 1..65535
  std::string deviceSelector = "0";  // index into the device list, or a device name
  // "scientific-atlanta" selects the pass-through, "external" the channelChangeCommand; anything
  // else the digit keys.
  std::string channelChangeMethod;
  // `channelchangecommand <program> [arguments]`: run with the channel appended, for the
  // "external" method. Split on blanks (spaces and tabs) at each use, without any quoting.
  std::string channelChangeCommand;
  int32_t channelChangeTimeoutMs = 10000;  // the command is killed after this; > 0
  int32_t channelChangeDelayMs = 10000;    // paused after a successful tune; never negative
  int32_t powerOffDelayMs = 120000;        // from a recording's stop to the power-off
  // How long a command that starts a stream waits for it to prove itself (a program present and
  // not encrypted) before it answers; 0: it answers at once and nothing is refused.
  int32_t streamCheckMs = 3000;
  DirectoryPrefixMap prefixMap;
  // The directories recordings may be written in (`recordingdirectory`, repeatable); empty:
  // any path the daemon may write.
  std::vector<std::string> recordingDirectories;
  std::string listenAddress;         // IPv4 or IPv6 literal to listen on; empty: every IPv4 one
  int32_t lineTimeoutMs = 15000;     // a connection must complete a line within this; > 0
  int32_t maxConnections = 0;        // open connections at most; 0: from the descriptor limit
  int32_t keyGapMs = 0;              // pause between two digit keys of a channel change
  bool keyRelease = false;           // send a release after each key press
  bool broadcastConnection = false;  // `connection broadcast`: the plug's broadcast connection
  // `probereport <file>`: --probe also writes its report there (created or replaced, mode
  // 0644); empty: no report.
  std::string probeReport;

  // How the media server finds the encoder (UDP discovery) and learns its boxes (PROPERTIES).
  bool discovery = true;         // `discovery on|off`: answer the server's search
  int32_t discoveryPort = 8271;  // the UDP port searched, 1..65535
  std::string discoveryName;     // the name in the reply; empty: the host name
  // `encoders`: comma-separated selectors (as `device`) of the boxes offered; empty: every box
  // that can give an MPEG-2 stream.
  std::vector<std::string> encoders;
  // `encodername <selector>|<name>` (repeatable; of those that select one box the last wins):
  // the name a box is offered under instead of its device name.
  struct EncoderName {
    std::string selector, name;
    bool operator==(const EncoderName&) const = default;
  };
  std::vector<EncoderName> encoderNames;
  // The answer to VERSION: `auto` is 2.1 with one box offered and 3.0 with several (version-2
  // STOP and SWITCH do not say which box); `2.1` or `3.0` force it.
  enum class CommandVersion { kAuto, kVersion2, kVersion3 };
  CommandVersion commandVersion = CommandVersion::kAuto;

  // Uploads: a recording whose command carries an upload ID goes to the media server's upload
  // port on the command connection's peer instead of into a local file.
  bool upload = true;                   // `upload on|off`: off writes local files even then
  int32_t mediaServerPort = 7818;       // the upload port, 1..65535
  int64_t uploadQueueBytes = 20 << 20;  // the queue each upload keeps, 188..1 GiB (~4 s)

  // The read-only status page, its JSON and its metrics over HTTP.
  int32_t statusPort = 8969;                // 1..65535; 0: no status page
  std::string statusAddress = "127.0.0.1";  // an IPv4 or IPv6 literal to serve it on
};

// Applies one setting `name` = `value` to `settings`. Throws ConfigError on a rejected value.
// Returns false when `name` is not a setting (then nothing changed). `configfile` and
// `simulateddevice` are not settings of this kind: see SettingsReader.
bool applySetting(Settings& settings, const std::string& name, const std::string& value);

// What the command line asks for besides settings, carried out by the caller at its place in
// the order, with the settings as they stand then.
struct Action {
  enum class Kind {
    kHelp,             // print the usage text and exit 0
    kList,             // list the devices
    kProbe,            // check the configured device's plug and stream, and report
    kOn,               // switch the configured device on
    kOff,              // switch it off
    kChannel,          // tune it to `channel`
    kRecord,           // record `channel` for `durationMs` into `fileName`
    kSimulatedDevice,  // add a virtual cable box described by `text`
    kMissingValue,     // an option without its value: exit -1
    kRecordUsage,      // --record with too few values: print its usage and exit -1
  };
  Kind kind;
  std::string channel;
  int64_t durationMs = 0;
  std::string fileName;
  std::string text;
};

// Reads the command line and configuration files, from left to right, into `settings`, handing
// each action to `onAction` at its place (settings that come later are not applied yet).
// Settings and configuration files throw ConfigError; the actions' own failures are whatever
// `onAction` throws. Reading stops after an action that ends the process (kHelp, kMissingValue,
// kRecordUsage) and at the first argument that does not begin with '-'.
class SettingsReader {
 public:
  using ActionSink = std::function<void(const Action&, const Settings&)>;
  SettingsReader(Settings& settings, ActionSink onAction);

  // Options: one or two dashes, the setting's name, then its value (actions take their own).
  // Returns false when an action that ends the process was handed over.
  bool readCommandLine(int argc, const char* const* argv);
  // Applies one setting or configuration-file line's setting (`configfile` reads that file,
  // `simulateddevice` becomes an action). Throws ConfigError.
  void apply(const std::string& name, const std::string& value);
  // Reads one configuration file: "name = value" lines, '#' comments. Throws ConfigError
  // ("could not open configuration file <name>", "malformed line <line>", cycles, nesting).
  void readConfigFile(const std::string& fileName);

 private:
  Settings& settings_;
  ActionSink onAction_;
  std::vector<std::string> filesOpen_;  // canonical paths, outermost first (cycle check)
};

// Removes every trailing `ch` from `text`, in place.
void trimR(std::string& text, char ch);

}  // namespace config
