#include "ctwing/outcome_settings.hpp"

namespace tarvex::ctwing {

bool SwitchOn(const std::string& text) { return host::ParseSwitch(text).value_or(false); }

OutcomeSettings ReadOutcomeSettings(const host::ConfigStore& config) {
  OutcomeSettings s;
  s.runLogs = SwitchOn(config.GetString("command.runLogs"));
  s.presenceEvents = SwitchOn(config.GetString("uplink.presenceEvents"));
  s.deviceEvents = SwitchOn(config.GetString("uplink.deviceEvents"));
  auto text = [&](const char* key, std::string& out) {
    std::string v = config.GetString(key);
    if (!v.empty()) out = std::move(v);
  };
  text("uplink.onlineEventId", s.onlineEventId);
  text("uplink.offlineEventId", s.offlineEventId);
  text("uplink.deviceEventPrefix", s.deviceEventPrefix);
  return s;
}

Error CheckOutcomeSettings(const host::ConfigStore& config) {
  for (const char* key : {"command.runLogs", "uplink.presenceEvents", "uplink.deviceEvents"}) {
    if (auto on = host::ReadSwitch(config, key); !on.ok()) return on.error();
  }
  return {};
}

}  // namespace tarvex::ctwing
