#pragma once
// The driver's settings: the push service and the AEP gateway, the uplink's
// bounds, the script service and the optional outcomes. Declared, defaulted and
// checked here; read once at start-up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ctwing/outcome_settings.hpp"
#include "host/config/config_store.hpp"
#include "host/config/settings_reader.hpp"

namespace tarvex::ctwing {

inline constexpr int64_t kDefaultUplinkMaxInFlight = 4096;

struct UplinkSettings {
  std::size_t maxInFlight = kDefaultUplinkMaxInFlight;
  bool ackOnReceipt = false;  // uplink.acknowledge "received"
  std::chrono::seconds retryFor{300};
};

struct ScriptSettings {
  std::string host;  // empty: the local script service
  int64_t port = 0;
  std::string language;
  std::chrono::seconds timeout{10};  // 0: no deadline
};

struct Settings {
  std::string mqServer;
  std::string apiBaseUrl;
  std::string caFile;  // trusted beside the system roots by the push service and the gateway
  bool brokerHostnameVerification = true;
  UplinkSettings uplink;
  ScriptSettings script;
  OutcomeSettings outcomes;
};

// The driver's keys with their built-in defaults, and those it reads without one.
void DeclareSettings(host::ConfigStore& store);

// The settings in force; refusals go to reader.
Settings ReadSettings(host::SettingsReader& reader);

}  // namespace tarvex::ctwing
