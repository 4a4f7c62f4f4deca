#pragma once
// The optional outcomes the driver reports beyond points: run logs that follow
// each command, device events for CTWing's online/offline and event reports.
// Every one is off unless configured.
#include <string>

#include "host/config/settings_reader.hpp"

namespace tarvex::ctwing {

struct OutcomeSettings {
  bool runLogs = false;         // command.runLogs
  bool presenceEvents = false;  // uplink.presenceEvents
  std::string onlineEventId = "online";    // uplink.onlineEventId
  std::string offlineEventId = "offline";  // uplink.offlineEventId
  bool deviceEvents = false;               // uplink.deviceEvents
  std::string deviceEventPrefix = "ctwing-event-";  // uplink.deviceEventPrefix

  bool any() const { return runLogs || presenceEvents || deviceEvents; }
};

// The settings from the store; an empty event id or prefix reads as its default,
// a switch that is neither on nor off (a typo would leave it off without a
// word) is refused naming the key.
OutcomeSettings ReadOutcomeSettings(host::SettingsReader& reader);

}  // namespace tarvex::ctwing
