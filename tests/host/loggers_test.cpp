// Log lines carry the journal's priority prefix only when their stream is the
// journal's (JOURNAL_STREAM names its device and inode).
#include "host/observe/loggers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

std::string DevIno(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Loggers, JournalStreamMustNameTheDescriptorsFile) {
  testing::TempDir dir;
  const std::string mine = dir.Write("out", ""), other = dir.Write("other", "");
  const int fd = ::open(mine.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsJournalStream(fd, DevIno(mine).c_str()));
  for (const std::string& value : {DevIno(other), std::string(), std::string("garbage"), DevIno(mine) + "x",
                                   DevIno(mine).substr(0, DevIno(mine).find(':'))}) {
    EXPECT_FALSE(IsJournalStream(fd, value.c_str())) << value;
  }
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  ::close(fd);
  EXPECT_FALSE(IsJournalStream(fd, DevIno(mine).c_str()));  // closed
}

TEST(Loggers, PriorityPrefixByLevelAndTheLineUnchangedAfterIt) {
  std::ostringstream plain_out, journal_out;
  spdlog::logger plain("p", std::make_shared<spdlog::sinks::ostream_sink_mt>(plain_out));
  spdlog::logger journal("j", std::make_shared<spdlog::sinks::ostream_sink_mt>(journal_out));
  UseLineLayout(plain);
  UseLineLayout(journal, true);
  for (auto* l : {&plain, &journal}) {
    l->set_level(spdlog::level::trace);
    l->critical("f");
    l->error("e");
    l->warn("w");
    l->info("i");
    l->debug("d");
    l->trace("t");
  }
  const auto p = Lines(plain_out.str()), j = Lines(journal_out.str());
  ASSERT_EQ(p.size(), 6u);
  ASSERT_EQ(j.size(), 6u);
  const char* prefixes[] = {"<3>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(j[i].substr(0, 3), prefixes[i]) << j[i];
    // The same line after the prefix (the time may have ticked: compare from the level on).
    EXPECT_EQ(j[i].substr(j[i].find(" [")), p[i].substr(p[i].find(" ["))) << j[i];
    EXPECT_NE(p[i][0], '<') << p[i];
  }
  EXPECT_NE(j[0].find(" [fatal] f"), std::string::npos) << j[0];
}

// log.format json: one object per entry, the journal's prefix in front when
// the stream is the journal's; texts that would break a line or the object are escaped.
TEST(Loggers, JsonLayoutWritesOneObjectPerLine) {
  std::ostringstream plain_out, journal_out;
  spdlog::logger plain("app", std::make_shared<spdlog::sinks::ostream_sink_mt>(plain_out));
  spdlog::logger journal("std", std::make_shared<spdlog::sinks::ostream_sink_mt>(journal_out));
  UseLineLayout(plain, false, LogFormat::kJson);
  UseLineLayout(journal, true, LogFormat::kJson);
  const std::string message = "指令 \"a\"\n\\ \x01 \xff end";
  for (auto* l : {&plain, &journal}) {
    l->warn(message);
    l->info("i");
  }
  const auto p = Lines(plain_out.str()), j = Lines(journal_out.str());
  ASSERT_EQ(p.size(), 2u) << plain_out.str();
  ASSERT_EQ(j.size(), 2u) << journal_out.str();
  EXPECT_EQ(j[0].substr(0, 3), "<4>");
  EXPECT_EQ(j[1].substr(0, 3), "<6>");
  auto first = nlohmann::json::parse(p[0]);
  EXPECT_EQ(first["level"], "warning");
  EXPECT_EQ(first["logger"], "app");
  EXPECT_EQ(first["message"], "指令 \"a\"\n\\ \x01 \xef\xbf\xbd end");  // invalid UTF-8 as U+FFFD
  EXPECT_EQ(first.size(), 4u);
  const std::string time = first["time"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << time;
  auto second = nlohmann::json::parse(j[1].substr(3));
  EXPECT_EQ(second["logger"], "std");
  EXPECT_EQ(second["message"], "i");
  EXPECT_EQ(*ParseLogFormat(" JSON "), LogFormat::kJson);
  EXPECT_EQ(*ParseLogFormat("text"), LogFormat::kText);
  EXPECT_EQ(*ParseLogFormat(""), LogFormat::kText);
  EXPECT_FALSE(ParseLogFormat("xml").ok());
}

// The real process: its standard error is the file JOURNAL_STREAM names, or not.
TEST(Loggers, ProcessPrefixesOnlyWhatGoesToTheJournal) {
  testing::TempDir dir;
  dir.Write("etc/config.yaml", "driver:\n  id: d\n  name: n\nmqtt:\n  prot: 1\n");
  const std::string err = dir.Write("err.txt", ""), elsewhere = dir.Write("elsewhere", "");
  const std::map<std::string, std::string> base{{"MQTT.HOST", "127.0.0.1"},
                                                {"MQTT.PORT", std::to_string(testing::FreePort())}};
  auto run = [&](const std::string& journal_stream) {
    auto env = base;
    if (!journal_stream.empty()) env["JOURNAL_STREAM"] = journal_stream;
    // The shell keeps the file (and its inode) and hands it on as standard error.
    auto r = testing::RunProcess({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", testing::BuiltProgram("tarvex"), err},
                                 dir.path(), env, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    return std::make_pair(Lines(s.str()), r.out);
  };

  auto [journal, journal_out] = run(DevIno(err));
  ASSERT_EQ(journal.size(), 3u) << ::testing::PrintToString(journal);
  EXPECT_EQ(journal[0].substr(0, 3), "<4>") << journal[0];  // the unknown key
  EXPECT_NE(journal[0].find("mqtt.prot, 是否应为 mqtt.port"), std::string::npos) << journal[0];
  EXPECT_EQ(journal[1].substr(0, 3), "<6>") << journal[1];  // the project
  EXPECT_EQ(journal[2].substr(0, 3), "<3>") << journal[2];  // fatal
  EXPECT_NE(journal[2].find("[fatal] 连接mqtt错误, "), std::string::npos) << journal[2];
  // Standard output is not the journal: the banner is as ever.
  EXPECT_EQ(journal_out.rfind(std::string("版本:  ") + TARVEX_TEST_VERSION + "\n", 0), 0u) << journal_out;

  for (const std::string& other : {std::string(), DevIno(elsewhere)}) {
    auto [lines, out] = run(other);
    ASSERT_EQ(lines.size(), 3u) << other;
    for (const auto& l : lines) EXPECT_NE(l[0], '<') << l;
    EXPECT_NE(lines[0].find("[warning] 未知的配置项 mqtt.prot, 是否应为 mqtt.port"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace tarvex::host
