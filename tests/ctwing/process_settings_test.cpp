// The configuration store with every key the process declares, and the settings read from it.
#include "ctwing/process_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/encoding.hpp"
#include "host/config/config_store.hpp"
#include "host/observe/loggers.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

ConfigStore StoreWith(std::map<std::string, std::string> env, const std::string& yaml) {
  ConfigStore store([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ctwing::DeclareProcessSettings(store);
  store.SetDefault("project", "default");
  store.SetFile(YAML::Load(yaml));
  return store;
}

TEST(ConfigStore, LookupOrderFlagEnvFileDefault) {
  const std::string yaml = "project: fromfile\nmqtt:\n  host: filehost\n";
  {
    auto s = StoreWith({{"PROJECT", "fromenv"}}, yaml);
    s.SetFlag("project", "p1");
    EXPECT_EQ(s.GetString("project"), "p1");
  }
  EXPECT_EQ(StoreWith({{"PROJECT", "fromenv"}}, yaml).GetString("project"), "fromenv");
  // An empty environment variable counts as absent.
  EXPECT_EQ(StoreWith({{"PROJECT", ""}}, yaml).GetString("project"), "fromfile");
  EXPECT_EQ(StoreWith({}, "").GetString("project"), "default");
  EXPECT_EQ(StoreWith({}, yaml).GetString("mqtt.host"), "filehost");
  EXPECT_EQ(StoreWith({{"MQTT.HOST", "envhost"}}, yaml).GetString("mqtt.host"), "envhost");
  EXPECT_EQ(StoreWith({}, "").GetString("mqtt.username"), "admin");
  EXPECT_EQ(StoreWith({}, "").GetInt("mqtt.port"), 1883);
  EXPECT_EQ(StoreWith({}, "").GetString("mqtt.password"), "");
  // A flag given as empty still wins; the caller turns an empty project into "default".
  auto s = StoreWith({{"PROJECT", "fromenv"}}, yaml);
  s.SetFlag("project", "");
  EXPECT_EQ(s.GetString("project"), "");
}

TEST(ConfigStore, FileKeysCaseInsensitiveNestedOrDotted) {
  auto s = StoreWith({}, "Driver:\n  ID: d1\n  sendMethod: rabbit\n\"credentials.ak\": key1\nport: 8080\n"
                         "flag: true\nratio: 1.5\nctwing:\n  mqServer: pulsar://h:1\n");
  EXPECT_EQ(s.GetString("driver.id"), "d1");
  EXPECT_EQ(s.GetString("DRIVER.SENDMETHOD"), "rabbit");
  EXPECT_EQ(s.GetString("credentials.ak"), "key1");
  EXPECT_EQ(s.GetInt("port"), 8080);
  EXPECT_EQ(s.GetString("port"), "8080");  // numbers read as text
  EXPECT_EQ(s.GetString("flag"), "true");
  EXPECT_EQ(s.GetString("ratio"), "1.5");
  EXPECT_EQ(s.GetString("ctwing.mqServer"), "pulsar://h:1");
  EXPECT_EQ(s.GetString("uplink.maxInFlight"), "4096");
  EXPECT_EQ(s.GetInt("shutdown.drainSeconds"), 5);
  EXPECT_EQ(s.GetString("ctwing.apiBaseUrl"), "https://ag-api.ctwing.cn");
}

TEST(ConfigStore, NumbersAndBooleansReadAsTextInTheirUsualForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x1A", "26"}, {"0o17", "15"}, {"017", "15"}, {"0b101", "5"}, {"+7", "7"}, {"-0", "0"},
      {"1_000", "1000"}, {"18446744073709551615", "18446744073709551615"}, {"-9223372036854775808", "-9223372036854775808"},
      {"1.50", "1.5"}, {"1e3", "1000"}, {"-0.0", "-0"}, {".5", "0.5"}, {"09", "9"}, {"1.", "1"},
      {"99999999999999999999", "100000000000000000000"}, {"1e400", "1e400"}, {".inf", "+Inf"}, {"-.Inf", "-Inf"},
      {".NaN", "NaN"}, {"TRUE", "true"}, {"False", "false"},
      // Text stays as written.
      {"yes", "yes"}, {"on", "on"}, {"tRUE", "tRUE"}, {"0x", "0x"}, {"0xZZ", "0xZZ"}, {"_1", "_1"}, {"1.2.3", "1.2.3"},
      {"12abc", "12abc"}, {"2024-01-02", "2024-01-02"}, {"1:30", "1:30"},
      // Quoted and block scalars are never resolved.
      {"\"0x1A\"", "0x1A"}, {"'1.50'", "1.50"}, {"\"TRUE\"", "TRUE"}, {"|-\n  0x1A", "0x1A"}, {"!!str 0x1A", "0x1A"},
  };
  for (const auto& [yaml, want] : cases) {
    auto s = StoreWith({}, std::string("id: ") + yaml + "\n");
    EXPECT_EQ(s.GetString("id"), want) << yaml;
  }
  // An integer read goes through the same text: a float with no fraction is that integer.
  EXPECT_EQ(StoreWith({}, "port: 0x75B\n").GetInt("port"), 1883);
  EXPECT_EQ(StoreWith({}, "port: 1e3\n").GetInt("port"), 1000);
}

TEST(ConfigStore, IntegerSyntax) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1883", 1883}, {"0x75B", 1883}, {"0X75b", 1883}, {"03533", 1883}, {"0", 0},       {"-12", -12},
      {"+7", 7},      {"abc", 0},      {"", 0},          {"12abc", 0},    {"0x", 0},      {"09", 0},
      {" 42 ", 42},   {"0b11", 3},     {"0o17", 15},     {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInt(text), want) << text;
  EXPECT_EQ(StoreWith({{"MQTT.PORT", "0x75B"}}, "").GetInt("mqtt.port"), 1883);
  EXPECT_EQ(StoreWith({{"MQTT.PORT", "abc"}}, "").GetInt("mqtt.port"), 0);
}

// The settings read from a configuration file, and the first value refused.
struct Read {
  ctwing::ProcessSettings settings;
  std::string refused;
  std::vector<std::string> warnings;
};
Read ReadFrom(const std::string& yaml) {
  auto store = StoreWith({}, yaml);
  SettingsReader reader(store);
  Read r{ctwing::ReadProcessSettings(reader), reader.failure().message(), reader.warnings()};
  return r;
}

// The values this project's settings take, in the store's number syntax, and
// one line naming key, value and what is accepted for every other value.
TEST(ProcessSettings, ValuesASettingCannotTakeAreRefusedNamingKeyAndValue) {
  auto defaults = ReadFrom("{}");
  EXPECT_EQ(defaults.refused, "");
  EXPECT_EQ(defaults.settings.driver.uplink.maxInFlight, 4096u);
  EXPECT_EQ(defaults.settings.driver.uplink.retryFor, std::chrono::seconds(300));
  EXPECT_FALSE(defaults.settings.driver.uplink.ackOnReceipt);
  EXPECT_EQ(defaults.settings.driver.script.timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.settings.host.drain, std::chrono::seconds(5));
  EXPECT_EQ(defaults.settings.host.maxResponseBytes, std::size_t{256} << 20);

  auto taken = ReadFrom("uplink: {maxInFlight: 0x10, acknowledge: \" Received \", retrySeconds: 0}\n"
                        "shutdown: {drainSeconds: 86400}\nscript: {timeoutSeconds: 1}\n");
  EXPECT_EQ(taken.refused, "");
  EXPECT_EQ(taken.settings.driver.uplink.maxInFlight, 16u);
  EXPECT_TRUE(taken.settings.driver.uplink.ackOnReceipt);
  EXPECT_EQ(taken.settings.driver.uplink.retryFor, std::chrono::seconds(0));
  EXPECT_EQ(taken.settings.host.drain, std::chrono::seconds(86400));

  const std::pair<std::string, std::string> refused[] = {
      {"uplink: {acknowledge: handeled}", "uplink.acknowledge \"handeled\": must be handled or received"},
      {"shutdown: {drainSeconds: soon}", "shutdown.drainSeconds \"soon\": must be a whole number from 0 to 86400"},
      {"shutdown: {drainSeconds: -1}", "shutdown.drainSeconds \"-1\": must be a whole number from 0 to 86400"},
      {"uplink: {maxInFlight: 0}", "uplink.maxInFlight \"0\": must be a whole number from 1 to 1000000"},
      {"uplink: {maxInFlight: 1.5}", "uplink.maxInFlight \"1.5\": must be a whole number from 1 to 1000000"},
      {"uplink: {retrySeconds: 9999999}",
       "uplink.retrySeconds \"9999999\": must be a whole number from 0 to 604800"},
      {"script: {timeoutSeconds: ten}", "script.timeoutSeconds \"ten\": must be a whole number from 0 to 86400"},
      {"rest: {maxResponseBytes: lots}",
       "rest.maxResponseBytes \"lots\": must be a whole number from 1 to 17179869184"},
      {"command: {runLogs: sometimes}", "command.runLogs \"sometimes\": must be on or off"},
      {"mqtt: {qos: 2}", "连接mqtt错误, mqtt.qos \"2\": must be 0 or 1"},
      // The first one refused is the one named.
      {"uplink: {maxInFlight: -3, acknowledge: x}", "uplink.maxInFlight \"-3\": must be a whole number from 1 to 1000000"},
  };
  for (const auto& [yaml, line] : refused) EXPECT_EQ(ReadFrom(yaml).refused, line) << yaml;
}

// A level that is no level word keeps its handling (the error level) with one
// warning that says so; the others say nothing.
TEST(ProcessSettings, UnknownLogLevelIsWarnedAboutAndRunsAtError) {
  auto verbose = ReadFrom("log: {level: verbose}");
  EXPECT_EQ(verbose.refused, "");
  EXPECT_EQ(ParseLevel(verbose.settings.host.logLevel), spdlog::level::err);
  EXPECT_EQ(verbose.warnings,
            std::vector<std::string>{"log.level \"verbose\" 不是日志级别, 应用日志按error级别输出"});
  EXPECT_TRUE(ReadFrom("log: {level: Warning}").warnings.empty());
  EXPECT_TRUE(ReadFrom("{}").warnings.empty());
}

// A key written twice is named once, whichever forms it was written in.
TEST(ConfigStore, DuplicateFileKeysAreNamedOnce) {
  auto store = StoreWith({}, "mqtt:\n  host: a\nmqtt.host: b\nMQTT.Host: c\nport: 1\nuplink: {maxInFlight: 3}\n");
  EXPECT_EQ(store.DuplicateFileKeys(), std::vector<std::string>{"mqtt.host"});
  EXPECT_TRUE(StoreWith({}, "mqtt: {host: a, port: 1}\n").DuplicateFileKeys().empty());
}

TEST(ConfigStore, FileSearchOrder) {
  testing::TempDir dir;
  EXPECT_FALSE(ReadConfigFile(dir.path()).ok());

  dir.Write("config", "project: plain\n");
  auto plain = ReadConfigFile(dir.path());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain.value()["project"].as<std::string>(), "plain");

  // A listed extension beats the bare name; json comes first and holds YAML.
  dir.Write("config.yml", "project: yml\n");
  EXPECT_EQ(ReadConfigFile(dir.path()).value()["project"].as<std::string>(), "yml");
  dir.Write("config.json", "project: json-but-yaml\n");
  EXPECT_EQ(ReadConfigFile(dir.path()).value()["project"].as<std::string>(), "json-but-yaml");

  dir.Write("config.json", "project: [unclosed\n");
  auto bad = ReadConfigFile(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), "");
}

TEST(ConfigStore, UnknownFileKeysNameTheKeyProbablyMeant) {
  auto s = StoreWith({{"MQTT.PROT", "1"}},  // the environment is not looked at
                     "mqtt:\n  prot: 1883\n  host: x\n"
                     "log.levle: debug\n"
                     "Driver:\n  ID: d\n  namee: n\n"
                     "script:\n"          // an empty section
                     "weird: 1\n"
                     "MQTT.Password: p\n"  // keys are case-insensitive
                     "uplink: {maxInFlight: 3, maxInFlihgt: 4}\n"
                     "metrics: 5\n"
                     "\"mqtt.prot\": 1\n"   // the same key again, dotted
                     "list: [1, 2]\n"
                     "hots: h\n");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& u : s.UnknownFileKeys()) got.emplace_back(u.key, u.suggestion);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"mqtt.prot", "mqtt.port"}, {"log.levle", "log.level"}, {"Driver.namee", "driver.name"},
      {"weird", ""}, {"uplink.maxInFlihgt", "uplink.maxInFlight"}, {"metrics", ""}, {"list", ""}, {"hots", "host"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(StoreWith({}, "").UnknownFileKeys().empty());
  // An alias is walked like what it names; a mapping that holds itself through
  // one (mappings all the way down: no key to report) ends the walk, not the process.
  EXPECT_EQ(StoreWith({}, "a: &x {b: 1}\nc: *x\n").UnknownFileKeys().size(), 2u);
  EXPECT_TRUE(StoreWith({}, "a: &x {b: *x}\n").UnknownFileKeys().empty());

  const auto known = StoreWith({}, "").KnownKeys();
  const std::pair<const char*, const char*> close[] = {
      {"prot", "port"}, {"MQTT.HSOT", "mqtt.host"}, {"mqtt.hostname", ""}, {"driver", ""}, {"x", ""},
      {"credentials.sk2", "credentials.sk"}, {"shutdown.drainSecond", "shutdown.drainSeconds"},
  };
  for (const auto& [key, want_key] : close) EXPECT_EQ(ClosestKey(key, known), want_key) << key;
}

// docs/CONFIGURATION.md lists exactly the keys the store knows, each with its
// built-in default, so the reference cannot drift from the code.
TEST(ConfigStore, SettingsReferenceMatchesTheStore) {
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/docs/CONFIGURATION.md");
  ASSERT_TRUE(in) << "docs/CONFIGURATION.md";
  std::map<std::string, std::string> documented;  // key -> default cell
  static const std::regex kRow(R"(^\| `([^`]+)` \| ([^|]*) \|)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kRow)) {
      EXPECT_TRUE(documented.emplace(m[1], m[2]).second) << "listed twice: " << m[1];
    }
  }
  auto store = StoreWith({}, "");
  std::set<std::string> known;
  for (const auto& k : store.KnownKeys()) known.insert(k);
  std::set<std::string> listed;
  for (const auto& [k, cell] : documented) listed.insert(k);
  EXPECT_EQ(listed, known) << "docs/CONFIGURATION.md and the keys the modules declare differ";

  // And the keys the code reads by name are among them, so a new read cannot
  // go undocumented (nor draw the unknown-key warning when an operator sets it).
  std::set<std::string> knownLower;
  for (const auto& k : known) knownLower.insert(AsciiLower(k));
  static const std::regex kRead(
      R"re(\b(?:GetString|GetInt|IsSet)\("([^"]+)"\)|\br\.(?:Text|Trimmed|LooseInt|Int|Switch|SwitchOf|Word)\("([^"]+)")re");
  int reads = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(TARVEX_SOURCE_DIR) + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream file(entry.path());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), kRead), end; it != end; ++it) {
      const std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      ++reads;
      EXPECT_TRUE(knownLower.count(AsciiLower(key))) << entry.path().filename().string() << " reads " << key
                                                     << ", which no module declares";
    }
  }
  EXPECT_GT(reads, 30);  // the scan found the reads
  for (const auto& [key, cell] : documented) {
    if (!known.count(key)) continue;
    const std::string def = store.GetString(key);
    if (def.empty()) {
      EXPECT_TRUE(cell.rfind("empty", 0) == 0 || cell.rfind("none", 0) == 0 || cell.rfind("required", 0) == 0)
          << key << ": the default cell should say empty, none or required: " << cell;
    } else {
      EXPECT_NE(cell.find("`" + def + "`"), std::string::npos) << key << ": default `" << def << "`, documented " << cell;
    }
  }
}

TEST(Loggers, LevelNames) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"Debug", spdlog::level::debug}, {"verbose", spdlog::level::err}, {"warning", spdlog::level::warn},
      {"WARN", spdlog::level::warn},   {"info", spdlog::level::info},   {"", spdlog::level::err},
      {"trace", spdlog::level::trace}, {"fatal", spdlog::level::critical}, {"panic", spdlog::level::critical},
      {"error", spdlog::level::err},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

}  // namespace
}  // namespace tarvex::host
