#pragma once
// The two loggers of the framework: the standard logger (standard error, info)
// and the application logger (standard output, level from log.level).
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tarvex::host {

// Level from text, case-insensitive: panic, fatal, error, warn/warning, info,
// debug, trace; any other text selects error.
spdlog::level::level_enum ParseLevel(const std::string& text);

// The application logger on standard output.
std::shared_ptr<spdlog::logger> NewLogger(const std::string& level);

// The process-wide standard logger on standard error at info level. Made once,
// never replaced.
std::shared_ptr<spdlog::logger> StandardLogger();

// Gives a logger our line layout (time, level name, message) on a sink.
void UseLineLayout(spdlog::logger& logger);

// Writes a fatal entry and ends the process with status 1.
[[noreturn]] void Fatal(spdlog::logger& logger, const std::string& msg);

}  // namespace tarvex::host
