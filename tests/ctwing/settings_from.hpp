#pragma once
// The driver's settings as the process reads them, from values given by
// environment name (e.g. "UPLINK.MAXINFLIGHT") over the built-in defaults.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ctwing/settings.hpp"

namespace tarvex::ctwing {

inline Settings SettingsFrom(std::map<std::string, std::string> env) {
  host::ConfigStore store([env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ctwing::DeclareSettings(store);
  host::SettingsReader reader(store);
  Settings settings = ctwing::ReadSettings(reader);
  EXPECT_EQ(reader.failure().message(), "");
  return settings;
}

}  // namespace tarvex::ctwing
