/*
 * Builds the two spdlog loggers and decides how their entries are laid out. The formatter is
 * either a spdlog pattern with custom flags for the level word and the journal prefix, or
 * JsonLayout, which renders each entry through JsonLogLine. NewLogger and StandardLogger first
 * check their stream against JOURNAL_STREAM and pass the answer to UseLineLayout.
 * UseStandardLogFormat repeats that on the existing standard logger, so code that already holds
 * its pointer gets the new layout too.
 */
#include "host/observe/loggers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "host/lifecycle/exit_now.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"

namespace tarvex::host {
namespace {

// spdlog's own names differ from the platform's (err, critical): print ours.
std::string_view LevelWord(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "off";
  }
}

class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = LevelWord(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a pattern formatter, custom flags included, when a logger has several sinks, so
  // each flag must be able to reproduce itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The syslog priority the journal takes from the start of a line.
class JournalPriority final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view p;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: p = "<7>"; break;
      case spdlog::level::info: p = "<6>"; break;
      case spdlog::level::warn: p = "<4>"; break;
      default: p = "<3>"; break;
    }
    dest.append(p.data(), p.data() + p.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

// One object per entry; the time as the text lines write it.
class JsonLayout final : public spdlog::formatter {
 public:
  explicit JsonLayout(bool journal_priority) : journal_priority_(journal_priority) {
    // The same time pattern stands in UseLineLayout; change both together, or text and JSON lines
    // show different times.
    time_.set_pattern("%Y-%m-%dT%H:%M:%S.%e%z");
    prefix_.add_flag<JournalPriority>('J').set_pattern("%J");
  }
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    if (journal_priority_) prefix_.format(msg, dest);
    spdlog::memory_buf_t t;
    time_.format(msg, t);
    const std::string line =
        JsonLogLine(std::string(t.data(), t.size()), std::string(LevelWord(msg.level)),
                    std::string(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonLayout>(journal_priority_); }

 private:
  bool journal_priority_;
  // The empty last argument is the line end. With spdlog's default, a newline would land inside
  // the time value and after the priority prefix.
  spdlog::pattern_formatter time_{"", spdlog::pattern_time_type::local, ""};
  spdlog::pattern_formatter prefix_{"", spdlog::pattern_time_type::local, ""};
};

// JOURNAL_STREAM as the process got it.
const char* JournalStreamVariable() { return std::getenv("JOURNAL_STREAM"); }

}  // namespace

Result<LogFormat> ParseLogFormat(const std::string& text) {
  // Trimmed and lowered first, so " JSON " selects kJson; the error below quotes this cleaned
  // form, not the text as given.
  const std::string s = AsciiLower(TrimAsciiSpace(text));
  if (s == "text" || s.empty()) return LogFormat::kText;
  if (s == "json") return LogFormat::kJson;
  return Error::Of("log.format \"" + s + "\": must be text or json");
}

std::string JsonLogLine(const std::string& time, const std::string& level, const std::string& logger,
                        std::string_view message) {
  // The literals put no quotes around the values; those have to come from AppendString.
  std::string out = "{\"time\":";
  json::AppendString(out, time);
  out += ",\"level\":";
  json::AppendString(out, level);
  out += ",\"logger\":";
  json::AppendString(out, logger);
  out += ",\"message\":";
  json::AppendString(out, message);
  out.push_back('}');
  return out;
}

void UseLineLayout(spdlog::logger& logger, bool journal_priority, LogFormat format) {
  if (format == LogFormat::kJson) {
    logger.set_formatter(std::make_unique<JsonLayout>(journal_priority));
    return;
  }
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // Flags must be added before set_pattern, which compiles the pattern with the flags known at
  // that moment. With the journal prefix an info entry reads <6>, the time, [info] and the
  // message.
  f->add_flag<LevelName>('*');
  if (journal_priority) f->add_flag<JournalPriority>('J');
  f->set_pattern(std::string(journal_priority ? "%J" : "") + "%Y-%m-%dT%H:%M:%S.%e%z [%*] %v");
  logger.set_formatter(std::move(f));
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  // The trailing %c detects leftover text: "8:1234" converts two items and passes, "8:1234x"
  // converts three and is refused, as is "8" with one.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

spdlog::level::level_enum ParseLevel(const std::string& text) {
  const std::string s = AsciiLower(text);
  // Both words share spdlog's critical level, which LevelWord prints as "fatal".
  if (s == "panic" || s == "fatal") return spdlog::level::critical;
  if (s == "error") return spdlog::level::err;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "info") return spdlog::level::info;
  if (s == "debug") return spdlog::level::debug;
  if (s == "trace") return spdlog::level::trace;
  return spdlog::level::err;
}

std::shared_ptr<spdlog::logger> NewLogger(const std::string& level, LogFormat format, const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
  UseLineLayout(*logger, IsJournalStream(STDOUT_FILENO, JournalStreamVariable()), format);
  logger->set_level(ParseLevel(level));
  // Trace is the lowest level, so each entry that gets past the logger's level is flushed at once
  // instead of waiting in the stdio buffer.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> StandardLogger() {
  // Initialising a function-local static is thread-safe, so concurrent first callers get the same
  // logger. It starts in the text layout, because messages may be logged before the configured
  // format is known.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("std", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    UseLineLayout(*l, IsJournalStream(STDERR_FILENO, JournalStreamVariable()));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void UseStandardLogFormat(LogFormat format) {
  // The journal check is made again because UseLineLayout replaces the whole formatter, priority
  // prefix included.
  UseLineLayout(*StandardLogger(), IsJournalStream(STDERR_FILENO, JournalStreamVariable()), format);
}

void Fatal(spdlog::logger& logger, const std::string& msg) {
  logger.critical(msg);
  // Flushed explicitly, since the logger passed in may not flush on critical entries and the
  // process ends on the next line.
  logger.flush();
  ExitNow(1);
}

}  // namespace tarvex::host
