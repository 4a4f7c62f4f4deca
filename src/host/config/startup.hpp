#pragma once
// Process start-up before the application object exists: the command line, the
// configuration store and the banner.
#include <functional>
#include <string>

#include "host/config/config_store.hpp"
#include "host/observe/loggers.hpp"

namespace tarvex::host {

// "v" and the build's project version (CMakeLists.txt), the one version source.
const char* Version();
inline constexpr const char* kDisplayName = "Tarvex驱动";

// Parses the command line into store (flag `project`), declares the program's
// keys (declare: each module's keys and defaults) and reads ./etc/config.*.
// --help and --version print their text and end the process with status 0.
// Ends the process on failure: status 2 for a command-line error or a log.format
// it does not know, 1 (fatal on the standard logger) for a missing or bad
// configuration file. Puts the standard logger in the configured log.format.
void LoadConfiguration(int argc, char** argv, ConfigStore& store, const std::function<void(ConfigStore&)>& declare,
                       const std::string& etc_dir = "./etc/");

// The two banner lines on standard output (two entries in the form of log.format json).
void PrintBanner(LogFormat format);

}  // namespace tarvex::host
