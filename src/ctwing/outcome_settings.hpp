#pragma once
// The optional outcomes the driver reports beyond points: run logs that follow
// each command, device events for CTWing's online/offline and event reports.
// Every one is off unless configured.
#include <string>

#include "host/config_store.hpp"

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

// A switch as written in the configuration: true, on, yes or 1 (any case) turn
// it on; anything else, or nothing, leaves it off (CheckOutcomeSettings refuses
// other words at start).
bool SwitchOn(const std::string& text);

// The settings from the store; an empty event id or prefix reads as its default.
OutcomeSettings ReadOutcomeSettings(const host::ConfigStore& config);

// At start: a switch that is neither on nor off (a typo would leave it off
// without a word) is an error naming the key.
Error CheckOutcomeSettings(const host::ConfigStore& config);

}  // namespace tarvex::ctwing
