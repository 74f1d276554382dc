// The command line: options applied from left to right, actions handed over at their place.
#include <cstdlib>
#include <string>
#include <utility>

#include "config/settings.h"

namespace config {
namespace {

Action actionOf(Action::Kind kind) {
  Action action;
  action.kind = kind;
  return action;
}

}  // namespace

SettingsReader::SettingsReader(Settings& settings, ActionSink onAction)
    : settings_(settings), onAction_(std::move(onAction)) {}

void SettingsReader::apply(const std::string& name, const std::string& value) {
  if (applySetting(settings_, name, value)) return;
  if (name == "configfile") {
    readConfigFile(value);
  } else if (name == "simulateddevice") {
    // One virtual cable box per occurrence, added by whoever owns the device list.
    Action action = actionOf(Action::Kind::kSimulatedDevice);
    action.text = value;
    onAction_(action, settings_);
  }
  // Any other name (the command-line actions among them) is not a setting: ignored.
}

bool SettingsReader::readCommandLine(int argc, const char* const* argv) {
  const auto handOver = [this](Action::Kind kind) { onAction_(actionOf(kind), settings_); };
  int i = 1;
  while (i < argc) {
    const std::string argument = argv[i];
    if (argument.empty() || argument[0] != '-') return true;
    // One or two leading dashes are the same.
    std::string name = argument.substr(1);
    if (!name.empty() && name[0] == '-') name.erase(0, 1);

    if (name == "help") {
      handOver(Action::Kind::kHelp);
      return false;
    }
    if (name == "list" || name == "on" || name == "off" || name == "probe") {
      handOver(name == "list"    ? Action::Kind::kList
               : name == "on"    ? Action::Kind::kOn
               : name == "probe" ? Action::Kind::kProbe
                                 : Action::Kind::kOff);
      i += 1;
      continue;
    }
    if (i + 1 >= argc) {
      handOver(Action::Kind::kMissingValue);
      return false;
    }
    if (name == "channel") {
      Action action = actionOf(Action::Kind::kChannel);
      action.channel = argv[i + 1];
      onAction_(action, settings_);
      i += 2;
    } else if (name == "record") {
      if (i + 3 >= argc) {
        handOver(Action::Kind::kRecordUsage);
        return false;
      }
      Action action = actionOf(Action::Kind::kRecord);
      action.channel = argv[i + 1];
      // In 64 bits: a long recording's milliseconds do not fit in 32.
      action.durationMs = std::atoi(argv[i + 2]) * int64_t{60000};
      action.fileName = argv[i + 3];
      onAction_(action, settings_);
      i += 4;
    } else {
      apply(name, argv[i + 1]);
      i += 2;
    }
  }
  return true;
}

}  // namespace config
