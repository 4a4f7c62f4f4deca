// tarvex as built, against the sandbox: the emulated platform (driver manager,
// REST API, node:vm script service), the emulated CTWing (push service, AEP
// gateway, devices) and a real mosquitto.
#include <algorithm>
#include <iterator>
#include <set>

#include "e2e/sandbox_env.hpp"

namespace tarvex::e2e {
namespace {

const std::vector<std::string> kAllTopics{"env-sensors", "valves", "valve-events"};

class DriverE2E : public SandboxTest {
 protected:
  // One dataReport of the node with the given raw device readings; the message as sent.
  json Publish(const std::string& model, const std::string& node, const json& values) {
    json r = control_->Post("/devices/publish", {{"model", model}, {"node", node}, {"values", values}});
    EXPECT_TRUE(r.is_object() && r.value("count", 0) == 1) << r.dump();
    return r.is_object() && !r["messages"].empty() ? r["messages"][0]["message"] : json();
  }

  static bool Accepted(const json& response) {
    return response.is_object() && response["data"].is_object() && response["data"].value("code", 0) == 200;
  }

  void StartDriver() {
    ASSERT_NO_FATAL_FAILURE(StartTarvex());
    json r = Send("start");
    ASSERT_TRUE(Accepted(r)) << r.dump();
  }

  // Topic (its last level) -> the connection its consumer is on, at the push service.
  json Connections() {
    json out = json::object();
    json c = pulsar_->Get("/consumers");
    if (!c.is_object()) return out;
    for (const auto& x : c["consumers"]) {
      const std::string topic = x.value("topic", "");
      out[topic.substr(topic.rfind('/') + 1)] = x["connection"];
    }
    return out;
  }

  json& Model(json& doc, const std::string& id) {
    for (auto& m : doc) {
      if (m["id"] == id) return m;
    }
    ADD_FAILURE() << "no model " << id;
    static json none;
    return none;
  }

  static json RunRequest(const std::string& node, const std::string& name, const json& value, const std::string& serial) {
    return {{"nodeId", node},
            {"serialNo", serial},
            {"command", {{"name", name}, {"params", {{name, value}}}, {"ops", json::array({json::object()})}}}};
  }
};

TEST_F(DriverE2E, StartsByPollingWithoutStartRequestAndPublishesReports) {
  ASSERT_NO_FATAL_FAILURE(StartTarvex());
  // Nobody sends start: the driver fetches its configuration by itself and subscribes.
  ASSERT_TRUE(WaitConsumers(kAllTopics)) << "subscriptions: " << json(ConsumerTopics()).dump();
  json history = control_->Get("/driver/history");
  ASSERT_TRUE(history.is_array());
  for (const auto& h : history) EXPECT_NE(h.value("action", ""), "start") << h.dump();

  json sent = Publish("model-valve", "node-valve-1", {{"valve", 1}, {"flow", 12.5}, {"pressure_ma", 12}});
  auto pts = WaitPoints("node-valve-1");
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0]["id"], "node-valve-1");
  EXPECT_EQ(pts[0]["time"], sent["timestamp"]);
}

TEST_F(DriverE2E, ReportsGoThroughParseScriptAndTagConversionToPoints) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_TRUE(WaitConsumers(kAllTopics)) << "subscriptions: " << json(ConsumerTopics()).dump();

  struct Case {
    std::string model, node;
    json raw, fields;
  };
  // Expected values follow the tags of examples/config.json.
  const std::vector<Case> cases{
      // LwM2M (Base64 JSON in APPdata): temperature above the "boundary" range gives its max 85;
      // humidity raw 819 of 0..4095 scales to exactly 20; battery 3587 mV fixed 0 then mod 0.001;
      // rssi -130 is outside -120..0 "discard" and dropped.
      {"model-env", "node-env-1", {{"temp", 100}, {"hum_raw", 819}, {"batt_mv", 3587}, {"rssi", -130}},
       {{"temperature", 85}, {"humidity", 20}, {"battery", 3.587}}},
      // The device's own temperature tag overrides the model's: fixed 2.
      {"model-env", "node-env-2", {{"temp", 21.456}, {"hum_raw", 2048}}, {{"temperature", 21.46}, {"humidity", 50}}},
      // MQTT (decoded payload): flow 2.675 fixed 2 rounds the decimal as written to 2.68;
      // 30 mA scales past 1.6 MPa and the "fixed" range gives -1.
      {"model-valve", "node-valve-1", {{"valve", 1}, {"flow", 2.675}, {"pressure_ma", 30}},
       {{"valveState", 1}, {"flowRate", 2.68}, {"pressure", -1}}},
      // 14.5 mA of 4..20 scales to 1.05 MPa.
      {"model-valve", "node-valve-2", {{"valve", 0}, {"flow", 12}, {"pressure_ma", 14.5}},
       {{"valveState", 0}, {"flowRate", 12}, {"pressure", 1.05}}},
  };
  std::vector<json> sent;
  for (const auto& c : cases) sent.push_back(Publish(c.model, c.node, c.raw));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].node);
    auto pts = WaitPoints(cases[i].node);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0]["id"], cases[i].node);
    EXPECT_EQ(pts[0]["fields"], cases[i].fields) << pts[0].dump();
    EXPECT_EQ(pts[0]["time"], sent[i]["timestamp"]);
  }
}

// A reload that adds a device and drops a model: the kept model keeps its
// subscription (the same connection), the dropped one's consumers go away, and
// the added device is served.
TEST_F(DriverE2E, ReloadClosesRemovedModelsSubscriptionAndServesAddedDevice) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_TRUE(WaitConsumers(kAllTopics)) << "subscriptions: " << json(ConsumerTopics()).dump();
  const json oldEnv = Connections()["env-sensors"];
  ASSERT_FALSE(oldEnv.is_null());

  json doc = Document();
  json& env = Model(doc, "model-env");
  env["devices"].push_back({{"id", "node-env-9"},
                            {"name", "e2e"},
                            {"device",
                             {{"driver", "tarvex"},
                              {"settings",
                               {{"deviceCustomID", "862592051659999"},
                                {"ctwingDeviceID", "15114816862592051659999"},
                                {"deviceProtoID", "lwm2m"}}}}}});
  json kept = json::array({env});
  SetDocument(kept);
  json r = Send("reload");
  ASSERT_TRUE(Accepted(r)) << r.dump();

  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return !HasConsumer("valves") && !HasConsumer("valve-events"); },
                                         60s, 100ms))
      << "subscriptions: " << json(ConsumerTopics()).dump();
  EXPECT_EQ(Connections()["env-sensors"], oldEnv) << "the unchanged model subscribed again";

  json sent = Publish("model-env", "node-env-9", {{"temp", 19.04}, {"hum_raw", 4095}});
  auto pts = WaitPoints("node-env-9");
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0]["fields"], json({{"temperature", 19}, {"humidity", 100}}));
  EXPECT_EQ(pts[0]["time"], sent["timestamp"]);
}

// A reload is decided before anything is torn down: a document that does not
// decode is refused and every model goes on publishing on its subscription; a
// reload that changes one model's topics subscribes that model alone again,
// and the reports of both models sent before and after it all arrive.
TEST_F(DriverE2E, ReloadIsDecidedFirstAndAppliedAsADifference) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_TRUE(WaitConsumers(kAllTopics)) << "subscriptions: " << json(ConsumerTopics()).dump();
  const json before = Connections();
  const json good = Document();

  WriteFile(dir_ + "/config-document.json", "[{\"id\": \"model-env\", \"devices\": [");
  json refused = Send("reload");
  ASSERT_TRUE(refused.is_object() && refused["data"].is_object()) << refused.dump();
  EXPECT_EQ(refused["data"].value("code", 0), 400) << refused.dump();
  SetDocument(good);  // for the device simulator; the driver is not told
  EXPECT_EQ(Connections(), before) << "a refused reload touched the subscriptions";
  Publish("model-env", "node-env-1", {{"temp", 5}, {"hum_raw", 100}});
  Publish("model-valve", "node-valve-1", {{"valve", 1}, {"flow", 0.25}});
  ASSERT_EQ(WaitPoints("node-env-1").size(), 1u);
  ASSERT_EQ(WaitPoints("node-valve-1").size(), 1u);

  // Distinct readings, so that each report's point can be told apart.
  constexpr int kEach = 10;
  auto publish = [&](int from) {
    for (int i = from; i < from + kEach; ++i) {
      Publish("model-env", "node-env-1", {{"temp", 10 + i}, {"hum_raw", 100}});
      Publish("model-valve", "node-valve-1", {{"valve", 1}, {"flow", i + 0.5}});
    }
  };
  publish(0);
  json changed = good;
  Model(changed, "model-valve")["device"]["settings"]["topic"] = "valves";
  SetDocument(changed);
  json r = Send("reload");
  ASSERT_TRUE(Accepted(r)) << r.dump();
  publish(kEach);

  auto distinct = [](const std::vector<json>& pts) {
    std::set<std::string> seen;
    for (const auto& p : pts) seen.insert(p["fields"].dump());
    return seen.size();
  };
  // One point each from the refused reload's check, then all of the burst.
  EXPECT_EQ(distinct(WaitPoints("node-env-1", 1 + 2 * kEach)), static_cast<std::size_t>(1 + 2 * kEach));
  std::vector<json> valve;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        valve = sink_->Points(DataTopic("node-valve-1"));
        return distinct(valve) >= static_cast<std::size_t>(1 + 2 * kEach);
      },
      60s, 100ms))
      << "valve points: " << json(valve).dump();

  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return !HasConsumer("valve-events"); }, 60s, 100ms))
      << "subscriptions: " << json(ConsumerTopics()).dump();
  const json after = Connections();
  EXPECT_EQ(after["env-sensors"], before["env-sensors"]) << "the unchanged model subscribed again";
  EXPECT_FALSE(after["valves"].is_null());
  EXPECT_NE(after["valves"], before["valves"]) << "the changed model kept its old subscription";
}

TEST_F(DriverE2E, CommandsReachAepGatewaySignedWithTheirModelsKey) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  for (const auto& [node, name, value] : std::vector<std::tuple<std::string, std::string, json>>{
           {"node-valve-1", "setValve", true}, {"node-env-1", "setInterval", 30}}) {
    json r = Send("run", RunRequest(node, name, value, "e2e-" + name));
    ASSERT_TRUE(Accepted(r)) << r.dump();
    EXPECT_EQ(r["data"]["result"]["message"], "指令写入成功");
  }

  json cmds;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        cmds = control_->Get("/aep/commands");
        return cmds.is_array() && cmds.size() >= 2;
      },
      60s, 100ms))
      << cmds.dump();
  ASSERT_EQ(cmds.size(), 2u) << cmds.dump();
  std::map<std::string, json> byApp;
  for (const auto& c : cmds) {
    EXPECT_TRUE(c.value("verified", false)) << c.dump();
    EXPECT_TRUE(c.value("signatureValid", false)) << c.dump();
    EXPECT_EQ(c["problems"], json::array()) << c.dump();
    byApp[c.value("application", "")] = c["body"];
  }
  ASSERT_EQ(byApp.count("sandboxValveAppKey"), 1u) << cmds.dump();
  ASSERT_EQ(byApp.count("sandboxEnvAppKey"), 1u) << cmds.dump();
  EXPECT_EQ(byApp["sandboxValveAppKey"],
            json({{"operator", "sandbox"}, {"productId", 17045165}, {"deviceId", "a1b2c3valve01"},
                  {"content", {{"payload", {{"valve", 1}}}}}}));
  // LwM2M devices get the bytes as hex: {"report_interval":30}.
  std::string hex;
  for (unsigned char ch : std::string(R"({"report_interval":30})")) {
    static const char* d = "0123456789abcdef";
    hex += d[ch >> 4];
    hex += d[ch & 15];
  }
  EXPECT_EQ(byApp["sandboxEnvAppKey"],
            json({{"operator", "sandbox"}, {"productId", 15114816}, {"deviceId", "15114816862592051651472"},
                  {"content", {{"dataType", 2}, {"payload", hex}}}}));
}

TEST_F(DriverE2E, FailingCommandScriptReachesDeviceErrorLog) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  json doc = Document();
  Model(doc, "model-valve")["device"]["settings"]["commandHandle"] =
      "function handle(input) { throw new Error('e2e valve jammed on ' + input.cmd.name); }";
  SetDocument(doc);
  json r = Send("reload");
  ASSERT_TRUE(Accepted(r)) << r.dump();

  r = Send("run", RunRequest("node-valve-1", "setValve", true, "e2e-fail"));
  ASSERT_TRUE(Accepted(r)) << r.dump();  // answered before the script runs

  const std::string topic = "logs/" + project_ + "/error/node-valve-1";
  json record;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        for (const auto& m : sink_->Messages()) {
          if (m.topic == topic) record = json::parse(m.payload, nullptr, false);
        }
        return !record.is_null();
      },
      60s, 50ms));
  EXPECT_EQ(record.value("uid", ""), "node-valve-1") << record.dump();
  EXPECT_NE(record.value("message", "").find("e2e valve jammed on setValve"), std::string::npos) << record.dump();
  EXPECT_EQ(control_->Get("/aep/commands"), json::array());
}

// A burst of reports with a slower parse script, so that work is in flight
// when the process ends.
class InterruptedBurst : public DriverE2E {
 protected:
  static constexpr const char* kTopic = "aep-msgpush/2000033629/valves";

  void SlowParseScript() {
    json doc = Document();
    std::string& parse = Model(doc, "model-valve")["device"]["settings"]["parseHandle"].get_ref<std::string&>();
    const std::string head = "function handle(input) {";
    auto at = parse.find(head);
    ASSERT_NE(at, std::string::npos);
    parse.insert(at + head.size(), "\n  const until = Date.now() + 15;\n  while (Date.now() < until) {}\n");
    SetDocument(doc);
  }

  // n reports straight onto the push service; each report's time is base + i.
  void PublishBurst(int n) {
    base_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    json messages = json::array();
    for (int i = 0; i < n; ++i) {
      json report = {{"messageType", "dataReport"}, {"tenantId", "2000033629"}, {"productId", "17045165"},
                     {"protocol", "mqtt"}, {"deviceId", "a1b2c3valve01"}, {"timestamp", base_ + i},
                     {"payload", {{"valve", i % 2}, {"flow", i}, {"pressure_ma", 12}}}};
      messages.push_back({{"payload", report.dump()}});
    }
    json published = pulsar_->Post("/publish", {{"topic", kTopic}, {"messages", messages}, {"quiet", true}});
    ASSERT_TRUE(published.is_object() && published.value("count", 0) == n) << published.dump().substr(0, 500);
    n_ = n;
  }

  // tarvex with a slow parse script, started, then n reports, until points flow.
  void StartDuringBurst(int n, const std::map<std::string, std::string>& env) {
    ASSERT_NO_FATAL_FAILURE(SlowParseScript());
    ASSERT_NO_FATAL_FAILURE(StartTarvex(env));
    json r = Send("start");
    ASSERT_TRUE(Accepted(r)) << r.dump();
    ASSERT_TRUE(WaitConsumers({"valves"}));
    ASSERT_NO_FATAL_FAILURE(PublishBurst(n));
    ASSERT_GE(WaitPoints("node-valve-1", 20, 120s).size(), 20u) << "reports are not flowing";
  }

  // The report times not yet seen as points, less the excused ones (by index).
  std::vector<int64_t> Missing(const std::set<int64_t>& excused = {}) {
    std::set<int64_t> got;
    for (const auto& p : sink_->Points(DataTopic("node-valve-1"))) got.insert(p["time"].get<int64_t>());
    std::vector<int64_t> missing;
    for (int i = 0; i < n_; ++i) {
      if (!got.count(base_ + i) && !excused.count(i)) missing.push_back(base_ + i);
    }
    return missing;
  }

  // The indexes of the reports whose point a tarvex output says it wrote to
  // its broker connection (the debug line of a completed publish; the flow
  // value is the index).
  static std::set<int64_t> WrittenIn(const std::string& output) {
    std::set<int64_t> written;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (line.find("写数据成功") == std::string::npos) continue;
      const auto tag = line.find("ID:flowRate ");
      const auto value = tag == std::string::npos ? tag : line.find(" Value:", tag);
      if (value != std::string::npos) written.insert(std::strtoll(line.c_str() + value + 7, nullptr, 10));
    }
    return written;
  }

  // In the end every report of the burst became a point (but the excused).
  void ExpectEveryReportPublished(const std::set<int64_t>& excused = {}) {
    std::vector<int64_t> missing;
    EXPECT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          missing = Missing(excused);
          return missing.empty();
        },
        180s, 100ms))
        << missing.size() << " of " << n_ << " reports never became points, e.g. time " << missing.front() - base_
        << "\nacknowledged: "
        << pulsar_->Get("/acks?ids=false&topic=" + std::string(kTopic) + "&subscription=2000033629").dump()
        << "\nconsumers: " << pulsar_->Get("/consumers").dump() << "\npoints seen: "
        << sink_->Points(DataTopic("node-valve-1")).size() << "\n"
        << ProblemLines();
  }

  // The interrupted process is gone: a new one on the same subscription gets
  // every report that was not final, and in the end each was published.
  void RestartAndExpectEveryReport(const std::set<int64_t>& excused = {}) {
    ASSERT_NO_FATAL_FAILURE(StartTarvex({{"UPLINK.MAXINFLIGHT", "16"}}));
    json r = Send("start");
    ASSERT_TRUE(Accepted(r)) << r.dump();
    ExpectEveryReportPublished(excused);
    json acks = pulsar_->Get("/acks?ids=false&topic=" + std::string(kTopic) + "&subscription=2000033629");
    EXPECT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          acks = pulsar_->Get("/acks?ids=false&topic=" + std::string(kTopic) + "&subscription=2000033629");
          return acks.value("count", 0) >= n_;
        },
        60s, 100ms))
        << acks.dump();
  }

  int64_t base_ = 0;
  int n_ = 0;
};

TEST_F(InterruptedBurst, SigkillWithReportsInFlightLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartDuringBurst(400, {{"UPLINK.MAXINFLIGHT", "16"}}));
  tarvex_child_->Signal(SIGKILL);
  ASSERT_TRUE(tarvex_child_->Wait(60s).has_value());
  ASSERT_FALSE(Missing().empty()) << "the burst was over before the kill";
  ASSERT_NO_FATAL_FAILURE(RestartAndExpectEveryReport());
}

TEST_F(InterruptedBurst, SigtermPastTheDrainLosesNothing) {
  // A drain far too short for what is in flight.
  ASSERT_NO_FATAL_FAILURE(StartDuringBurst(400, {{"UPLINK.MAXINFLIGHT", "16"}, {"SHUTDOWN.DRAINSECONDS", "0"}}));
  tarvex_child_->Signal(SIGTERM);
  auto status = tarvex_child_->Wait(120s);
  ASSERT_TRUE(status.has_value()) << "tarvex did not exit after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ASSERT_FALSE(Missing().empty()) << "the burst was over before SIGTERM";
  ASSERT_NO_FATAL_FAILURE(RestartAndExpectEveryReport());
}

// A reload with the same configuration during a burst: the reports under way
// finish against the old devices, the rest arrive on the new subscription.
TEST_F(InterruptedBurst, ReloadDuringABurstLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartDuringBurst(300, {{"UPLINK.MAXINFLIGHT", "16"}}));
  json r = Send("reload");
  ASSERT_TRUE(Accepted(r)) << r.dump();
  ExpectEveryReportPublished();
}

// The MQTT connection is cut mid-burst (a relay between tarvex and the broker
// is killed, the broker and the test's subscriber stay up): tarvex ends with
// status 1 as it must, and what was in flight is delivered again to the next
// process. Points go out at QoS 0, where a completed publish means written to
// the connection: those the relay had not passed on when it died are gone with
// it, their reports acknowledged. Only those may be missing, nothing tarvex
// had not written.
TEST_F(InterruptedBurst, MqttConnectionLostMidBurstLosesNothingItHadNotWritten) {
  auto node = FindOnPath("node");
  ASSERT_TRUE(node);
  const int relayPort = tarvex::testing::FreePort();
  const std::string relay =
      "const net=require('net');const [lp,tp]=process.argv.slice(1).map(Number);"
      "net.createServer(c=>{const u=net.connect(tp,'127.0.0.1');c.pipe(u);u.pipe(c);"
      "for(const [a,b] of [[c,u],[u,c]]){a.on('error',()=>b.destroy());a.on('close',()=>b.destroy());}})"
      ".listen(lp,'127.0.0.1',()=>console.log('ready'));";
  Child relayChild({*node, "-e", relay, std::to_string(relayPort), std::to_string(mqtt_port_)}, "",
                   tmp_.path() + "/relay.out");
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return ReadFile(tmp_.path() + "/relay.out").find("ready") != std::string::npos; },
                                         30s, 50ms));
  ASSERT_NO_FATAL_FAILURE(StartDuringBurst(400, {{"UPLINK.MAXINFLIGHT", "16"}, {"MQTT.PORT", std::to_string(relayPort)}}));
  relayChild.Signal(SIGKILL);
  auto status = tarvex_child_->Wait(120s);
  ASSERT_TRUE(status.has_value()) << "tarvex did not end when its broker connection was lost";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  ASSERT_FALSE(Missing().empty()) << "the burst was over before the connection was cut";
  const std::set<int64_t> written = WrittenIn(ReadFile(tarvex_outputs_.front()));
  ASSERT_NO_FATAL_FAILURE(RestartAndExpectEveryReport(written));
  // What stays missing was written before the cut; how much, for the record.
  if (auto lost = Missing(); !lost.empty()) {
    std::cerr << lost.size() << " of " << n_ << " reports lost with the connection after their points were written\n";
  }
}

}  // namespace
}  // namespace tarvex::e2e
