#pragma once
// Process start-up before the application object exists: the command line, the
// configuration store and the banner.
#include <string>

#include "host/config_store.hpp"

namespace tarvex::host {

inline constexpr const char* VERSION = "v3.0.3";
inline constexpr const char* kDisplayName = "Tarvex驱动";

// Parses the command line into store (flag `project`) and reads ./etc/config.*.
// Ends the process on failure: status 2 for a command-line error, 1 (fatal on
// the standard logger) for a missing or bad configuration file.
void LoadConfiguration(int argc, char** argv, ConfigStore& store, const std::string& etc_dir = "./etc/");

// The two banner lines on standard output.
void PrintBanner();

}  // namespace tarvex::host
