#pragma once
// The two loggers of the framework: the standard logger (standard error, info)
// and the application logger (standard output, level from log.level).
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/error.hpp"

namespace tarvex::host {

// log.format: kText writes the lines as ever (time, level name, message);
// kJson one JSON object per line with the members time, level, logger and
// message, for log collectors.
enum class LogFormat { kText, kJson };
// "text" (or nothing) or "json", any case, spaces around ignored; any other word
// is an error naming the setting.
Result<LogFormat> ParseLogFormat(const std::string& text);

// Level from text, case-insensitive: panic, fatal, error, warn/warning, info,
// debug, trace; any other text selects error.
spdlog::level::level_enum ParseLevel(const std::string& text);

// The application logger on standard output (name is the JSON form's "logger").
std::shared_ptr<spdlog::logger> NewLogger(const std::string& level, LogFormat format = LogFormat::kText,
                                          const std::string& name = "app");

// The process-wide standard logger on standard error at info level. Made once,
// never replaced.
std::shared_ptr<spdlog::logger> StandardLogger();

// Gives a logger our line layout (time, level name, message) on a sink. With
// journal_priority each line starts with the syslog priority of its level, as
// the journal reads it from a stream: <3> error and above, <4> warning, <6> info,
// <7> debug and trace (in front of the JSON object too).
void UseLineLayout(spdlog::logger& logger, bool journal_priority = false, LogFormat format = LogFormat::kText);

// Puts the standard logger in format; start-up does once the configuration is read.
void UseStandardLogFormat(LogFormat format);

// One entry as a JSON line (without the priority prefix and the line end), as
// kJson writes it: {"time":"<RFC 3339 with ms>","level":"info","logger":"app","message":"..."}.
std::string JsonLogLine(const std::string& time, const std::string& level, const std::string& logger,
                        std::string_view message);

// Whether fd is the stream the journal reads: journal_stream is the value of
// JOURNAL_STREAM ("<device>:<inode>", which systemd sets for a service whose
// output goes to the journal) and must name fd's device and inode. A copy of the
// variable inherited by a process whose output goes elsewhere does not count.
bool IsJournalStream(int fd, const char* journal_stream);

// Writes a fatal entry and ends the process with status 1.
[[noreturn]] void Fatal(spdlog::logger& logger, const std::string& msg);

}  // namespace tarvex::host
