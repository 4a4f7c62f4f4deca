// tarvex-script against the sandbox: capture beside the running driver, the
// parse preview against the points the driver publishes, and the command
// preview against the request the AEP gateway receives from the driver.
#include <set>

#include "e2e/sandbox_env.hpp"

namespace tarvex::e2e {
namespace {

const std::vector<std::string> kAllTopics{"env-sensors", "valves", "valve-events"};
constexpr const char* kTenant = "2000033629";

class Workbench : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tool_ = tarvex::testing::BuiltProgram("tarvex-script");
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  // tarvex-script in the sandbox dir (it reads ./etc/config.yaml, as the driver).
  tarvex::testing::ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), tool_);
    return tarvex::testing::RunProcess(args, dir_, {}, 120s, /*clear_env=*/false);
  }

  std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // Subscriptions of the push service with a consumer, by name.
  std::set<std::string> Subscriptions() {
    std::set<std::string> out;
    json c = pulsar_->Get("/consumers");
    if (c.is_object()) {
      for (const auto& x : c["consumers"]) out.insert(x.value("subscription", ""));
    }
    return out;
  }

  json Acks(const std::string& topic, const std::string& subscription) {
    return pulsar_->Get("/acks?ids=false&topic=aep-msgpush/" + std::string(kTenant) + "/" + topic +
                        "&subscription=" + subscription);
  }

  static bool Accepted(const json& response) {
    return response.is_object() && response["data"].is_object() && response["data"].value("code", 0) == 200;
  }

  std::string tool_;
};

// One burst of reports feeds the driver and a capture at once: the driver's
// subscription gets and acknowledges every message, the capture leaves
// nothing behind, and the preview of the captured messages equals the points
// the driver published, field for field.
TEST_F(Workbench, CaptureBesideTheDriverAndPreviewEqualsThePublishedPoints) {
  ASSERT_NO_FATAL_FAILURE(StartTarvex());
  ASSERT_TRUE(Accepted(Send("start")));
  ASSERT_TRUE(WaitConsumers(kAllTopics)) << "subscriptions: " << json(ConsumerTopics()).dump();

  const std::string captured = tmp_.path() + "/captured.jsonl";
  Child capture({tool_, "capture", "--model", "model-env", "--count", "6", "--output", captured}, dir_,
                tmp_.path() + "/capture.out");
  std::string name;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        for (const auto& s : Subscriptions()) {
          if (s.rfind("tarvex-script-", 0) == 0) name = s;
        }
        return !name.empty() || !capture.Running();
      },
      60s, 50ms))
      << capture.Output();
  ASSERT_FALSE(name.empty()) << capture.Output();
  const json consumers = pulsar_->Get("/consumers");
  for (const auto& c : consumers["consumers"]) {
    if (c.value("subscription", "") != name) continue;
    EXPECT_EQ(c.value("subType", -1), 0) << c.dump();  // Exclusive
    EXPECT_FALSE(c.value("durable", true)) << c.dump();
  }

  // Two reports of each of the model's three devices.
  json sent = control_->Post("/devices/publish", {{"model", "model-env"}, {"count", 2}});
  ASSERT_EQ(sent.value("count", 0), 6) << sent.dump();
  auto status = capture.Wait(60s);
  ASSERT_TRUE(status.has_value()) << capture.Output();
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << capture.Output();
  const std::vector<json> lines = JsonLines(ReadFile(captured));
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["model"], "model-env");
    EXPECT_EQ(l["topic"], "persistent://aep-msgpush/" + std::string(kTenant) + "/env-sensors");
    EXPECT_TRUE(l["payload"].is_string());
  }

  // The driver received and acknowledged all six; the capture's subscription is gone.
  json acks;
  EXPECT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        acks = Acks("env-sensors", kTenant);
        return acks.value("count", 0) == 6 && acks.value("unacked", -1) == 0 && acks.value("backlog", -1) == 0;
      },
      60s, 100ms))
      << acks.dump();
  EXPECT_EQ(Acks("env-sensors", name)["partitions"], json::array());
  EXPECT_EQ(Subscriptions().count(name), 0u);

  std::map<std::string, std::vector<json>> published;
  for (const std::string node : {"node-env-1", "node-env-2", "node-env-3"}) {
    published[node] = WaitPoints(node, 2);
    ASSERT_EQ(published[node].size(), 2u) << node;
  }

  auto preview = Tool({"parse", "--model", "model-env", "--input", captured, "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  const std::vector<json> previews = JsonLines(preview.out);
  ASSERT_EQ(previews.size(), 6u) << preview.out;
  std::map<std::string, std::vector<json>> previewed;
  for (const auto& p : previews) {
    EXPECT_EQ(p["messageType"], "dataReport");
    ASSERT_EQ(p["elements"].size(), 1u) << p.dump();
    const json& e = p["elements"][0];
    previewed[e.value("device", "")].push_back(e["point"]);
    EXPECT_EQ(e["destination"], DataTopic(e.value("device", "")));
  }
  for (auto& [node, points] : published) {
    // Compared as sets: two reports of one device may carry the same time.
    auto order = [](const json& a, const json& b) { return a.dump() < b.dump(); };
    std::sort(points.begin(), points.end(), order);
    std::sort(previewed[node].begin(), previewed[node].end(), order);
    EXPECT_EQ(previewed[node], points) << node;
  }

  // The table form shows the same run for people.
  auto table = Tool({"parse", "--model", "model-env", "--input", captured});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("DEVICE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("publish [0] " + DataTopic("node-env-1")), std::string::npos) << table.out;
}

// Each way a message fails to give its points is shown with its reason and a
// non-zero exit; values the tags clamp or discard are shown with their outcome.
TEST_F(Workbench, ParsePreviewShowsFailuresAndRangeOutcomes) {
  // A saved configuration document: the platform is not asked.
  const std::string document = tmp_.path() + "/document.json";
  std::filesystem::copy_file(dir_ + "/config-document.json", document);
  const std::string throwing = tmp_.Write("throw.js", "function handle(input) { throw new Error('no luck here'); }");
  const std::string undecodable = tmp_.Write("bad.js", "function handle(input) { return [{id: 5, values: {}}]; }");
  auto report = [](const std::string& imei, const json& payload) {
    return json{{"messageType", "dataReport"}, {"deviceId", "15114816" + imei}, {"IMEI", imei},
                {"timestamp", 1700000000000}, {"payload", payload}}
        .dump();
  };
  const std::string known = report("862592051651472", {{"temp", 99.94}, {"rssi", -130}, {"hum_raw", 4095}});
  const std::string unknown = report("999999999999999", {{"temp", 20}});

  struct Case {
    std::string name, script, message, want;
  };
  const std::vector<Case> cases{
      {"script error", throwing, known, "script error"},
      {"result that does not decode", undecodable, known, "does not decode"},
      {"unknown device", "", unknown, "no device"},
      {"not JSON", "", "{\"messageType\":", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"parse", "--config-document", document, "--model", "model-env", "--message",
                                  c.message, "--topic", "env-sensors", "--json"};
    if (!c.script.empty()) {
      args.push_back("--script");
      args.push_back(c.script);
    }
    auto r = Tool(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    ASSERT_EQ(JsonLines(r.out).size(), 1u) << r.out << r.err;
    const json p = JsonLines(r.out)[0];
    EXPECT_FALSE(p["ok"].get<bool>());
    const std::string shown = p.value("error", "") + (p["elements"].empty() ? "" : p["elements"][0].value("reason", ""));
    EXPECT_NE(shown.find(c.want), std::string::npos) << p.dump();
    if (c.name == "script error") {
      EXPECT_NE(shown.find("no luck here"), std::string::npos) << p.dump();
    }
    if (c.name == "unknown device") {
      EXPECT_TRUE(p["elements"][0]["device"].is_null()) << p.dump();
    }
  }

  // temperature 99.94: one place, then above the "boundary" range: 85. rssi
  // -130 is outside -120..0 "discard". humidity 4095 scales to 100.
  auto r = Tool({"parse", "--config-document", document, "--model", "model-env", "--message", known, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json p = JsonLines(r.out).at(0);
  const json& e = p["elements"][0];
  EXPECT_EQ(e["device"], "node-env-1");
  EXPECT_EQ(e["point"]["fields"], json({{"temperature", 85}, {"humidity", 100}})) << e.dump();
  std::map<std::string, json> byTag;
  for (const auto& f : e["fields"]) byTag[f.value("tag", "")] = f;
  EXPECT_EQ(byTag["temperature"]["outcome"], "clamped by range");
  EXPECT_EQ(byTag["temperature"]["converted"], 99.9);
  EXPECT_EQ(byTag["temperature"]["published"], 85.0);
  EXPECT_EQ(byTag["rssi"]["outcome"], "discarded by range");
  EXPECT_EQ(byTag["humidity"]["outcome"], "kept");
}

// The check reads the file and the document as the driver would: clean in the
// sandbox; with problems in both, every one is listed and the exit is 1.
TEST_F(Workbench, CheckListsEveryProblemOfTheFileAndTheDocument) {
  auto clean = Tool({"check"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("checked: 2 models, 5 devices, 0 problems"), std::string::npos) << clean.out;

  std::ofstream(dir_ + "/etc/config.yaml", std::ios::app)
      << "\nshutdown:\n  drainSeconds: soon\ncommand:\n  runLogs: sometimes\nmqtt.prot: 1\n";
  const std::string document = tmp_.Write("document.json", "{\"not\": \"a list\"");
  auto r = Tool({"check", "--config-document", document});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  for (const char* line : {"configuration: shutdown.drainSeconds \"soon\": must be a whole number from 0 to 86400\n",
                           "configuration: command.runLogs \"sometimes\": must be on or off\n",
                           "configuration: unknown key mqtt.prot (did you mean mqtt.port)\n", "\ndocument: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// The preview's request is the driver's: the same body, and a signature the
// gateway accepts when the preview is sent.
TEST_F(Workbench, CommandPreviewMatchesWhatTheDriverSends) {
  ASSERT_NO_FATAL_FAILURE(StartTarvex());
  ASSERT_TRUE(Accepted(Send("start")));
  json run = {{"nodeId", "node-valve-1"},
              {"serialNo", "wb-1"},
              {"command", {{"name", "setValve"}, {"params", {{"setValve", true}}}, {"ops", json::array({json::object()})}}}};
  ASSERT_TRUE(Accepted(Send("run", run)));
  json cmds;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        cmds = control_->Get("/aep/commands");
        return cmds.is_array() && cmds.size() >= 1;
      },
      60s, 100ms));
  const json driverBody = cmds[0]["body"];
  ASSERT_TRUE(cmds[0].value("verified", false)) << cmds.dump();

  auto preview = Tool({"command", "--node", "node-valve-1", "--name", "setValve", "--value", "true", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  const json p = json::parse(preview.out);
  EXPECT_EQ(p["input"], R"({"cmd":{"name":"setValve","value":true},"node":{"deviceCustomID":"a1b2c3valve01","ctwingDeviceID":"a1b2c3valve01","deviceProtoID":"mqtt"}})")
      << p.dump();
  EXPECT_EQ(p["request"]["method"], "POST");
  EXPECT_EQ(p["request"]["url"], ready_["aepBaseUrl"].get<std::string>() + "/aep_device_command/command");
  EXPECT_EQ(json::parse(p["request"]["body"].get<std::string>()), driverBody);
  const json& headers = p["request"]["headers"];
  EXPECT_EQ(headers["application"], "sandboxValveAppKey");
  EXPECT_EQ(headers["version"], "20190712225145");
  EXPECT_TRUE(headers["signature"].is_string() && !headers["signature"].get<std::string>().empty());
  EXPECT_EQ(headers["MasterKey"], "***");
  EXPECT_EQ(preview.out.find("sandboxValveAppSecret"), std::string::npos);
  EXPECT_EQ(preview.out.find("sandboxValveMasterKey"), std::string::npos);
  EXPECT_EQ(control_->Get("/aep/commands").size(), 1u) << "a preview must not send";

  auto sent = Tool({"command", "--node", "node-valve-1", "--name", "setValve", "--value", "true", "--send", "--json"});
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_EQ(json::parse(sent.out)["response"]["status"], 200) << sent.out;
  cmds = control_->Get("/aep/commands");
  ASSERT_EQ(cmds.size(), 2u) << cmds.dump();
  EXPECT_TRUE(cmds[1].value("verified", false)) << cmds[1].dump();
  EXPECT_TRUE(cmds[1].value("signatureValid", false)) << cmds[1].dump();
  EXPECT_EQ(cmds[1]["body"], driverBody);
}

}  // namespace
}  // namespace tarvex::e2e
