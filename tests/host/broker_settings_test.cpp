// How the broker settings are read: switches, TLS files, QoS, and the one choice of broker.
#include <gtest/gtest.h>

#include <map>

#include "host/brokers/connect.hpp"
#include "host/config/config_store.hpp"
#include "host/config/settings.hpp"

namespace tarvex::host {
namespace {

// Feeds small YAML texts and environment maps through the settings readers and checks the values,
// defaults and refusal messages that come out. Each case builds a fresh store with the declared
// settings, then reads one switch, one broker's TLS block or the whole settings. Whole reads
// return the settings together with the first refusal, so a test can go on to connect or route
// with them. No broker is contacted: the QoS test uses a client that never connects, and the
// routing test only computes destinations.
ConfigStore Store(const std::string& yaml, std::map<std::string, std::string> env = {}) {
  // The lookup captures env by copy because the returned store keeps using it after this
  // function's parameter is gone.
  ConfigStore store([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  DeclareSettings(store);
  store.SetFile(YAML::Load(yaml));
  return store;
}

Result<BrokerTls> Tls(const ConfigStore& store, const std::string& prefix) {
  return ReadBrokerTls(SettingsReader(store), prefix);
}

// The host's settings and the first value refused.
struct Read {
  Settings settings;
  Error refused;
};
Read ReadFrom(const ConfigStore& store) {
  SettingsReader reader(store);
  Settings settings = ReadSettings(reader);
  // The failure is asked for only after ReadSettings has run, since the reader collects it during
  // the reads.
  return {std::move(settings), reader.failure()};
}

TEST(BrokerSettings, SwitchesAcceptOnOffWordsAndRefuseTheRest) {
  struct Row {
    const char* value;
    std::optional<bool> want;  // nullopt: refused
  };
  const Row rows[] = {{"on", true},   {"ON", true},     {"true", true}, {"yes", true},  {"1", true},
                      {"off", false}, {"False", false}, {"no", false},  {"0", false},   {"", false},
                      {"enabled", std::nullopt},        {"2", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto got = ReadSwitch(Store("", {{"RABBIT.CONFIRM", row.value}}), "rabbit.confirm");
    if (!row.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), std::string("rabbit.confirm \"") + row.value + "\": must be on or off");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *row.want);
    }
  }
  // The defaults: everything off.
  EXPECT_FALSE(*ReadSwitch(Store(""), "rabbit.confirm"));
  EXPECT_FALSE(*ReadSwitch(Store(""), "mqtt.tls"));
}

TEST(BrokerSettings, TlsSettingsPerBrokerWithTheProcessCaBeside) {
  // "tls" holds the switch, so its files are written as dotted keys beside it.
  auto s = Store(
      "tls:\n  caFile: /etc/push-ca.pem\n"
      "mqtt:\n  tls: on\n  tls.caFile: /etc/mqtt-ca.pem\n  tls.certFile: /c.pem\n  tls.keyFile: /k.pem\n"
      "rabbit:\n  tls: true\n  tls.hostnameVerification: off\n");
  auto mqtt = Tls(s, "mqtt");
  ASSERT_TRUE(mqtt.ok());
  EXPECT_TRUE(mqtt->enabled);
  EXPECT_EQ(mqtt->caFile, "/etc/mqtt-ca.pem");
  // The top-level tls.caFile arrives in a field of its own, so it neither replaces nor is replaced
  // by the broker's CA file.
  EXPECT_EQ(mqtt->extraCaFile, "/etc/push-ca.pem");
  EXPECT_EQ(mqtt->certFile, "/c.pem");
  EXPECT_EQ(mqtt->keyFile, "/k.pem");
  EXPECT_TRUE(mqtt->hostnameVerification);
  auto rabbit = Tls(s, "rabbit");
  ASSERT_TRUE(rabbit.ok());
  EXPECT_TRUE(rabbit->enabled);
  EXPECT_EQ(rabbit->caFile, "");
  EXPECT_FALSE(rabbit->hostnameVerification);
  // Only "off" turns the name check off.
  EXPECT_TRUE(Tls(Store("mqtt:\n  tls.hostnameVerification: no\n"), "mqtt")->hostnameVerification);
  // An unreadable switch fails the whole TLS read instead of counting as off.
  EXPECT_FALSE(Tls(Store("mqtt:\n  tls: maybe\n"), "mqtt").ok());
}

TEST(BrokerSettings, TlsFilesMustBeReadableAndAKeyNeedsACertificate) {
  BrokerTls tls;
  tls.enabled = true;
  // An Error tests true when it holds a failure, so this expects success: empty paths are not
  // opened.
  EXPECT_FALSE(CheckTlsFiles(tls));
  tls.caFile = "/nonexistent/ca.pem";
  EXPECT_EQ(CheckTlsFiles(tls).message(), "cannot read the CA file /nonexistent/ca.pem: No such file or directory");
  // With the CA path cleared, the next refusal can only come from the key. That file does not
  // exist either, yet the missing certificate is what gets reported.
  tls.caFile.clear();
  tls.keyFile = "/nonexistent/key.pem";
  EXPECT_EQ(CheckTlsFiles(tls).message(), "a key file without a certificate file");
}

TEST(BrokerSettings, QosIsZeroOrOne) {
  auto io = std::make_unique<IoRuntime>(1);
  // Taken before io is moved: argument order is unspecified, so calling io->context() inside the
  // next call could dereference an emptied pointer. The reference stays good because the runtime
  // itself does not move.
  auto& context = io->context();
  Mqtt unconnected(MqttClient::Make(context, {}), std::move(io));
  EXPECT_TRUE(ConnectBroker(ReadFrom(Store("")).settings, unconnected).ok());
  auto one = ReadFrom(Store("mqtt:\n  qos: 1\n"));
  EXPECT_FALSE(one.refused);
  EXPECT_EQ(one.settings.mqtt.qos, 1);
  EXPECT_TRUE(ConnectBroker(one.settings, unconnected).ok());
  for (const char* bad : {"2", "-1", "one"}) {
    auto got = ReadFrom(Store("", {{"MQTT.QOS", bad}}));
    ASSERT_TRUE(got.refused) << bad;
    EXPECT_EQ(got.refused.message(), std::string("连接mqtt错误, mqtt.qos \"") + bad + "\": must be 0 or 1");
  }
  // In RabbitMQ mode the key is not read.
  auto rabbit = ReadFrom(Store("driver:\n  sendMethod: rabbit\nmqtt:\n  qos: 7\nrabbit:\n  confirm: perhaps\n"));
  ASSERT_TRUE(rabbit.refused);
  EXPECT_EQ(rabbit.refused.message(), "连接rabbit错误, rabbit.confirm \"perhaps\": must be on or off");
}

TEST(BrokerSettings, SendMethodRabbitExactlySelectsExchanges) {
  for (const auto& [method, exchange] : std::map<std::string, std::string>{
           {"rabbit", "data"}, {"Rabbit", ""}, {"mqtt", ""}, {"", ""}}) {
    // The match is case-sensitive, unlike the switch words: "rabbit" gives exchange "data" with
    // key data.p1.d1, while "Rabbit" falls back to the topic data/p1/d1, as the empty value does.
    const Destination d = ChosenRoutes(ReadFrom(Store("driver:\n  sendMethod: \"" + method + "\"\n")).settings)
                              .Route(Stream::kData, "p1", "d1");
    EXPECT_EQ(d.exchange, exchange) << method;
    EXPECT_EQ(d.Text(), exchange.empty() ? "data/p1/d1" : "exchange data key data.p1.d1") << method;
  }
}

}  // namespace
}  // namespace tarvex::host
