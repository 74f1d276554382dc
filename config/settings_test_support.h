// Test help for the settings reader: an action sink that keeps every action it is handed and
// the settings as they stood at that moment.
#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

namespace config::testing {

struct Handed {
  Action action;
  Settings settings;  // as they stood when the action was handed over
};

class ActionLog {
 public:
  SettingsReader::ActionSink sink() {
    return [this](const Action& action, const Settings& settings) {
      handed.push_back({action, settings});
    };
  }
  std::vector<Action::Kind> kinds() const {
    std::vector<Action::Kind> result;
    for (const Handed& h : handed) result.push_back(h.action.kind);
    return result;
  }
  std::vector<Handed> handed;
};

// Runs `body`; returns the ConfigError's message, or "" when nothing was thrown.
template <typename Body>
std::string failureOf(Body&& body) {
  try {
    body();
  } catch (const ConfigError& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace config::testing
