#include "host/config/settings.hpp"

#include "common/encoding.hpp"
#include "common/log_text.hpp"
#include "platform/http.hpp"

namespace tarvex::host {
namespace {

// ParseLevel reads every other text as error too.
bool IsLevelWord(const std::string& text) {
  return ParseLevel(text) != spdlog::level::err || AsciiLower(text) == "error";
}

}  // namespace

void DeclareSettings(ConfigStore& store) {
  store.SetDefault("log.level", "INFO");
  store.SetDefault("log.format", "text");
  store.SetDefault("host", "iot-gateway");
  store.SetDefault("port", "80");
  store.SetDefault("mqtt.host", "iot-mqtt");
  store.SetDefault("mqtt.port", "1883");
  store.SetDefault("mqtt.username", "admin");
  store.SetDefault("rabbit.host", "iot-rabbit");
  store.SetDefault("rabbit.port", "5672");
  store.SetDefault("mqtt.qos", "0");
  store.SetDefault("rabbit.confirm", "off");
  for (const char* broker : {"mqtt", "rabbit"}) {
    const std::string tls = std::string(broker) + ".tls";
    store.SetDefault(tls, "off");
    store.SetDefault(tls + ".caFile", "");
    store.SetDefault(tls + ".certFile", "");
    store.SetDefault(tls + ".keyFile", "");
    store.SetDefault(tls + ".hostnameVerification", "on");
  }
  store.SetDefault("tls.caFile", "");
  store.SetDefault("shutdown.drainSeconds", "5");
  store.SetDefault("metrics.listen", "127.0.0.1:9310");
  store.SetDefault("rest.maxResponseBytes", std::to_string(platform::kDefaultMaxResponseBytes));
  for (const char* key : {"mqtt.password", "credentials.ak", "credentials.sk", "driver.id", "driver.name",
                          "driver.distributed", "driver.sendMethod", "project"}) {
    store.DeclareKey(key);
  }
}

Result<BrokerTls> ReadBrokerTls(const SettingsReader& r, const std::string& prefix) {
  BrokerTls tls;
  auto on = r.SwitchOf(prefix + ".tls");
  if (!on) return on.error();
  tls.enabled = *on;
  tls.caFile = r.Trimmed(prefix + ".tls.caFile");
  tls.extraCaFile = r.Trimmed("tls.caFile");
  tls.certFile = r.Trimmed(prefix + ".tls.certFile");
  tls.keyFile = r.Trimmed(prefix + ".tls.keyFile");
  // The same switch as tls.brokerHostnameVerification: only "off" turns it off.
  tls.hostnameVerification = r.Trimmed(prefix + ".tls.hostnameVerification") != "off";
  return tls;
}

Settings ReadSettings(SettingsReader& r) {
  Settings s;
  s.logLevel = r.Text("log.level");
  // A level that is no level word runs the application logger at error level, as
  // ever; said once, so that a typo does not silence the info lines unnoticed.
  if (!IsLevelWord(s.logLevel)) {
    r.Warn("log.level \"" + EscapeForLog(s.logLevel) + "\" 不是日志级别, 应用日志按error级别输出");
  }
  auto format = ParseLogFormat(r.Text("log.format"));
  if (format) {
    s.logFormat = *format;
  } else {
    r.Refuse(Error::Of("读取配置, " + format.error().message()));
  }

  const std::string project = r.Text("project");
  s.project = project.empty() ? "default" : project;
  s.driverId = r.Text("driver.id");
  s.driverName = r.Text("driver.name");
  s.distributed = r.Text("driver.distributed");
  s.sendMethod = r.Text("driver.sendMethod");

  s.host = r.Text("host");
  s.port = static_cast<int>(r.LooseInt("port"));
  s.ak = r.Text("credentials.ak");
  s.sk = r.Text("credentials.sk");
  s.maxResponseBytes = static_cast<std::size_t>(
      r.Int("rest.maxResponseBytes", 1, int64_t{1} << 34, static_cast<int64_t>(platform::kDefaultMaxResponseBytes)));

  s.mqtt.host = r.Text("mqtt.host");
  s.mqtt.port = static_cast<int>(r.LooseInt("mqtt.port"));
  s.mqtt.username = r.Text("mqtt.username");
  s.mqtt.password = r.Text("mqtt.password");
  if (auto tls = ReadBrokerTls(r, "mqtt")) {
    s.mqtt.tls = std::move(tls).value();
  } else {
    r.Refuse(Error::Of("连接mqtt错误, " + tls.error().message()));
  }
  if (!s.UsesRabbit()) {
    const std::string qos = r.Trimmed("mqtt.qos");
    if (qos == "1") {
      s.mqtt.qos = 1;
    } else if (!qos.empty() && qos != "0") {
      r.Refuse(Error::Of("连接mqtt错误, mqtt.qos \"" + qos + "\": must be 0 or 1"));
    }
  } else {
    s.rabbit.host = r.Text("rabbit.host");
    s.rabbit.port = static_cast<int>(r.LooseInt("rabbit.port"));
    if (auto tls = ReadBrokerTls(r, "rabbit")) {
      s.rabbit.tls = std::move(tls).value();
    } else {
      r.Refuse(Error::Of("连接rabbit错误, " + tls.error().message()));
    }
    if (auto confirm = r.SwitchOf("rabbit.confirm")) {
      s.rabbit.confirm = *confirm;
    } else {
      r.Refuse(Error::Of("连接rabbit错误, " + confirm.error().message()));
    }
  }

  s.metricsListen = r.Trimmed("metrics.listen");
  s.drain = std::chrono::seconds(r.Int("shutdown.drainSeconds", 0, 86400, 5));
  return s;
}

}  // namespace tarvex::host
