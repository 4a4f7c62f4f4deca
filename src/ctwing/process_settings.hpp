#pragma once
// Every setting of the process, by the module that owns it: declared in the
// store before the file is read (so that unknown keys can be named), then read
// once into types. The program and the workbench start from here.
#include "ctwing/settings.hpp"
#include "host/config/config_store.hpp"
#include "host/config/settings.hpp"
#include "host/config/settings_reader.hpp"

namespace tarvex::ctwing {

struct ProcessSettings {
  host::Settings host;
  Settings driver;
};

// The keys and defaults of the host and of the driver.
void DeclareProcessSettings(host::ConfigStore& store);

// Both modules' settings; the first refusal and the warnings are in reader.
ProcessSettings ReadProcessSettings(host::SettingsReader& reader);

}  // namespace tarvex::ctwing
