/*
 * Builds the process's loggers, one kind for stdout with its level taken from a text and one for
 * stderr fixed at info, and ends the process on a fatal error. Both get the same line layout, made
 * with two custom flags: the level name and, when the stream goes to the journal, a priority in
 * front. Both flush after each line, so an exit without destructors does not leave lines in a
 * buffer.
 */
#include "host/loggers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "host/exit_now.hpp"

namespace tarvex::host {
namespace {

// spdlog's own names differ from the platform's (err, critical): print ours.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "trace"; break;
      case spdlog::level::debug: name = "debug"; break;
      case spdlog::level::info: name = "info"; break;
      case spdlog::level::warn: name = "warning"; break;
      case spdlog::level::err: name = "error"; break;
      case spdlog::level::critical: name = "fatal"; break;
      default: name = "off"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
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
      // Error and fatal share one priority; the level name in the brackets still tells them apart.
      default: p = "<3>"; break;
    }
    dest.append(p.data(), p.data() + p.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

// JOURNAL_STREAM as the process got it.
const char* JournalStreamVariable() { return std::getenv("JOURNAL_STREAM"); }

}  // namespace

void UseLineLayout(spdlog::logger& logger, bool journal_priority) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be added before set_pattern, which turns the pattern into formatters and has to
  // know them. With the priority, an info line starts with "<6>" and its level shows as "[info]".
  f->add_flag<LevelName>('*');
  if (journal_priority) f->add_flag<JournalPriority>('J');
  f->set_pattern(std::string(journal_priority ? "%J" : "") + "%Y-%m-%dT%H:%M:%S.%e%z [%*] %v");
  logger.set_formatter(std::move(f));
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  // Exactly two items may be read: "8:1234" gives 2, "8" gives 1, and "8:1234x" gives 3 because %c
  // takes the first character left over.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable is inherited and stays set when the stream is redirected to a file, so device and
  // inode must both match the open stream.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

spdlog::level::level_enum ParseLevel(const std::string& text) {
  std::string s = text;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "panic" || s == "fatal") return spdlog::level::critical;
  if (s == "error") return spdlog::level::err;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "info") return spdlog::level::info;
  if (s == "debug") return spdlog::level::debug;
  if (s == "trace") return spdlog::level::trace;
  // An unknown or empty text gives the error level and is not reported.
  return spdlog::level::err;
}

std::shared_ptr<spdlog::logger> NewLogger(const std::string& level) {
  auto logger = std::make_shared<spdlog::logger>("app", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  UseLineLayout(*logger, IsJournalStream(STDOUT_FILENO, JournalStreamVariable()));
  logger->set_level(ParseLevel(level));
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> StandardLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("std", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Checked for stderr by itself, as the two streams can go to different places.
    UseLineLayout(*l, IsJournalStream(STDERR_FILENO, JournalStreamVariable()));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void Fatal(spdlog::logger& logger, const std::string& msg) {
  logger.critical(msg);
  // ExitNow flushes the standard logger, which may not be the one given here.
  logger.flush();
  ExitNow(1);
}

}  // namespace tarvex::host
