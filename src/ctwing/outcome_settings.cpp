#include "ctwing/outcome_settings.hpp"

namespace tarvex::ctwing {

OutcomeSettings ReadOutcomeSettings(host::SettingsReader& r) {
  OutcomeSettings s;
  s.runLogs = r.Switch("command.runLogs");
  s.presenceEvents = r.Switch("uplink.presenceEvents");
  s.deviceEvents = r.Switch("uplink.deviceEvents");
  auto text = [&](const char* key, std::string& out) {
    std::string v = r.Text(key);
    if (!v.empty()) out = std::move(v);
  };
  text("uplink.onlineEventId", s.onlineEventId);
  text("uplink.offlineEventId", s.offlineEventId);
  text("uplink.deviceEventPrefix", s.deviceEventPrefix);
  return s;
}

}  // namespace tarvex::ctwing
