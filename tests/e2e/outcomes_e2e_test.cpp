// tarvex as built, against the sandbox with a real mosquitto: a command's run
// logs as the AEP gateway and the emulated device report it, and device
// presence and event reports as device events; none of it while switched off.
#include "e2e/sandbox_env.hpp"

namespace tarvex::e2e {
namespace {

const std::vector<std::string> kAllTopics{"env-sensors", "valves", "valve-events"};
// Passed only by the first test. The second starts the driver with none of these keys set and
// expects the same kinds of messages to publish nothing here.
const std::map<std::string, std::string> kAllOn{
    {"COMMAND.RUNLOGS", "on"}, {"UPLINK.PRESENCEEVENTS", "on"}, {"UPLINK.DEVICEEVENTS", "on"}};

// Each test drives the driver through a fresh process and watches its MQTT output through one
// sink. StartDriver has to run first, since Bodies reads the sink it creates.
class OutcomesE2E : public SandboxTest {
 protected:
  // The sink subscribes before the driver is launched, so nothing published during startup is
  // missed. A failed ASSERT returns from this function only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void StartDriver(const std::map<std::string, std::string>& env) {
    outcomes_ = std::make_unique<MqttSink>(
        mqtt_port_, std::vector<std::string>{"driverRunLog/" + project_, "driverEvent/" + project_ + "/#"});
    ASSERT_TRUE(outcomes_->ok());
    ASSERT_NO_FATAL_FAILURE(StartTarvex(env));
    json r = Send("start");
    ASSERT_TRUE(r.is_object() && r["data"].value("code", 0) == 200) << r.dump();
    ASSERT_TRUE(WaitConsumers(kAllTopics)) << json(ConsumerTopics()).dump();
  }

  // The serial comes back as serialNo in the run logs. ops holds one empty object because an empty
  // list is refused as having no operations.
  json Run(const std::string& serial) {
    return Send("run", {{"nodeId", "node-valve-1"},
                        {"serialNo", serial},
                        {"command", {{"name", "setValve"}, {"params", {{"setValve", true}}}, {"ops", json::array({json::object()})}}}});
  }

  // One device message of the simulator; the message as sent.
  json Publish(const json& body) {
    json r = control_->Post("/devices/publish", body);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. On failure the test goes on with a null json.
    EXPECT_TRUE(r.is_object() && r.value("count", 0) == 1) << r.dump();
    return r.is_object() && !r["messages"].empty() ? r["messages"][0]["message"] : json();
  }

  // Payloads on exactly this topic, in the order the sink holds them. Parsing does not throw: a
  // malformed payload becomes a discarded value that still counts towards the size, so it shows up
  // in the count checks.
  std::vector<json> Bodies(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : outcomes_->Messages()) {
      if (m.topic == topic) out.push_back(json::parse(m.payload, nullptr, false));
    }
    return out;
  }

  std::string RunLogTopic() const { return "driverRunLog/" + project_; }
  std::string EventTopic(const std::string& node) const { return "driverEvent/" + project_ + "/" + node; }

  // Null until StartDriver runs.
  std::unique_ptr<MqttSink> outcomes_;
};

TEST_F(OutcomesE2E, CommandRunLogsFollowTheCommandAndPresenceAndEventsBecomeDeviceEvents) {
  ASSERT_NO_FATAL_FAILURE(StartDriver(kAllOn));

  json answer = Run("e2e-s1");
  ASSERT_TRUE(answer.is_object() && answer["data"].value("code", 0) == 200) << answer.dump();
  // The gateway creates the command; the emulated device takes it (DELIVERED) and carries it out (COMPLETED).
  std::vector<json> logs;
  // Waits for at least three logs, while the later check demands exactly three, so a surplus log
  // fails the test instead of being overlooked.
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        logs = Bodies(RunLogTopic());
        return logs.size() >= 3;
      },
      60s, 50ms))
      << json(logs).dump() << ProblemLines();
  json commands = control_->Get("/aep/commands");
  ASSERT_TRUE(commands.is_array() && commands.size() == 1) << commands.dump();
  const std::string commandId = commands[0].value("commandId", "");
  ASSERT_FALSE(commandId.empty()) << commands.dump();
  ASSERT_EQ(logs.size(), 3u);
  std::vector<std::string> statuses;
  for (const auto& l : logs) {
    EXPECT_EQ(l["serialNo"], "e2e-s1") << l.dump();
    statuses.push_back(l.value("status", ""));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"指令已保存", "DELIVERED", "COMPLETED"}));
  // The first log ties the run to the gateway: its desc is the id the gateway gave the command.
  EXPECT_EQ(logs[0]["desc"], commandId);

  // A response to no command of this driver changes nothing; presence and events do.
  Publish({{"kind", "commandResponse"}, {"node", "node-valve-1"}, {"taskId", 987654321}, {"resultCode", "COMPLETED"}});
  // The messages as sent are kept because their timestamp, imei and address are generated by the
  // simulator and must reappear in the events.
  json offline = Publish({{"kind", "offline"}, {"node", "node-env-1"}});
  json online = Publish({{"kind", "online"}, {"node", "node-env-1"}});
  json event = Publish({{"kind", "eventReport"}, {"node", "node-valve-2"}, {"eventType", 4}, {"eventContent", {{"leak", true}}}});
  std::vector<json> presence, events;
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        presence = Bodies(EventTopic("node-env-1"));
        events = Bodies(EventTopic("node-valve-2"));
        return presence.size() >= 2 && !events.empty();
      },
      60s, 50ms))
      << ProblemLines();
  ASSERT_EQ(presence.size(), 2u);
  // Whole-object comparison, so an extra or missing field fails too. Going offline gives
  // accessFlag 0.
  EXPECT_EQ(presence[0], json({{"id", "node-env-1"},
                               {"eventId", "offline"},
                               {"time", offline["timestamp"]},
                               {"data", {{"accessFlag", 0}, {"iccid", "undefined"}, {"imei", offline["imei"]},
                                         {"ipv4Address", offline["ipv4Address"]}}}}));
  EXPECT_EQ(presence[1]["eventId"], "online");
  EXPECT_EQ(presence[1]["time"], online["timestamp"]);
  ASSERT_EQ(events.size(), 1u);
  // The event id is built from the type number: eventType 4 gives "ctwing-event-4", and
  // eventContent becomes data unchanged.
  EXPECT_EQ(events[0], json({{"id", "node-valve-2"}, {"eventId", "ctwing-event-4"}, {"time", event["timestamp"]},
                             {"data", {{"leak", true}}}}));
  // Counted again after the later messages have come out as events, giving the unmatched response
  // time to show up as a fourth log.
  EXPECT_EQ(Bodies(RunLogTopic()).size(), 3u);
}

TEST_F(OutcomesE2E, SwitchedOffTheSameMessagesPublishNothingNew) {
  // The sink still listens on both topics, so its silence at the end means something.
  ASSERT_NO_FATAL_FAILURE(StartDriver({}));
  json answer = Run("e2e-off");
  ASSERT_TRUE(answer.is_object() && answer["data"].value("code", 0) == 200) << answer.dump();
  Publish({{"kind", "offline"}, {"node", "node-env-1"}});
  Publish({{"kind", "eventReport"}, {"node", "node-valve-2"}});
  json report = Publish({{"kind", "dataReport"}, {"node", "node-valve-1"}});
  // Handled once acknowledged: the valve's event, report and the device's two
  // answers to the command, and the sensor's presence report.
  auto acked = [&](const std::string& topic) {
    json a = pulsar_->Get("/acks?ids=false&topic=aep-msgpush/2000033629/" + topic + "&subscription=2000033629");
    // -1 matches neither expected count, so a failed query just leads to another poll.
    return a.is_object() ? a.value("count", 0) : -1;
  };
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return acked("valves") == 4 && acked("env-sensors") == 1; }, 60s, 50ms))
      << acked("valves") << " " << acked("env-sensors") << ProblemLines();
  // Ordinary reports do not depend on the switches: this one still becomes a single point, stamped
  // with the message's own timestamp.
  ASSERT_EQ(WaitPoints("node-valve-1").size(), 1u);
  EXPECT_EQ(WaitPoints("node-valve-1")[0]["time"], report["timestamp"]);
  std::this_thread::sleep_for(200ms);  // anything published before the acknowledgements has arrived
  // front() is evaluated only when the expectation fails, that is, when there is at least one
  // message to name.
  EXPECT_TRUE(outcomes_->Messages().empty()) << outcomes_->Messages().front().topic;
}

}  // namespace
}  // namespace tarvex::e2e
