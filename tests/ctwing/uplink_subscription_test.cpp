// The subscription client end to end: the push-service emulator over TLS ->
// CtWingMqClient -> listener -> in-process script service -> a recording App.
#include "settings_from.hpp"
#include "ctwing/ctwing_mq_client_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/io_runtime.hpp"
#include "common/metrics.hpp"
#include "host/lifecycle/shutdown_drain.hpp"

// The emulator helper starts sandbox/pulsar-emulator from the source tree; this
// folder's test target does not define the tree's root, so take it from here.
#ifndef TARVEX_SOURCE_DIR
inline std::string UplinkSourceRoot() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/tests/ctwing/"));
}
#define TARVEX_SOURCE_DIR ::UplinkSourceRoot()
#endif
#include "pulsar/emulator.hpp"
#include "support/test_env.hpp"
#include "uplink_fakes.hpp"

namespace tarvex::ctwing::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using tarvex::pulsar::testing::Emulator;
using tarvex::testing::WaitUntil;

constexpr const char* kToken = "uplink-token";
constexpr const char* kReport = R"({"messageType":"dataReport","deviceId":"40edca19abc"})";

TEST(UplinkNaming, ServiceUrlAndTopicNames) {
  EXPECT_EQ(ServerAddr("msgpush.ctwing.cn:16651"), "pulsar+ssl://msgpush.ctwing.cn:16651");
  EXPECT_EQ(ServerAddr("pulsar://h:6650"), "pulsar://h:6650");
  EXPECT_EQ(ServerAddr("pulsar+ssl://h:6651"), "pulsar+ssl://h:6651");

  using V = std::vector<std::string>;
  EXPECT_EQ(TopicNames("t1", "a;b"), (V{"aep-msgpush/t1/a", "aep-msgpush/t1/b"}));
  EXPECT_EQ(TopicNames("t1", "a;;b;"), (V{"aep-msgpush/t1/a", "aep-msgpush/t1/b"}));
  EXPECT_EQ(TopicNames("t1", "a; b"), (V{"aep-msgpush/t1/a", "aep-msgpush/t1/ b"}));
  EXPECT_EQ(TopicNames("t1", ";"), V{});
  EXPECT_EQ(TopicNames("t1", ""), V{});
}

class UplinkSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--token", kToken});
    ASSERT_TRUE(emu_->start_error().empty()) << emu_->start_error();
    ASSERT_TRUE(scripts_.started());
    AddDevice(reg_, "dev1", "node1", {"temp"});
    env_["CTWING.MQSERVER"] = emu_->tls_url();
    env_["TLS.CAFILE"] = emu_->ca_file();
  }
  void TearDown() override {
    ctx_.cancel();
    for (auto& c : others_) c->Close();
    others_.clear();
    if (client_) client_->Close();
    client_.reset();
  }

  std::shared_ptr<CtWingMqClient> Make(const std::string& tenant, const std::string& topic, const std::string& script,
                                       host::App& app) {
    factory_ = RealMqClientFactory(SettingsFrom(env_), scripts_.slot(), reg_, io_.context());
    client_ = Another(tenant, topic, script, app);
    return client_;
  }
  // One more model's client from the same factory: it shares the in-flight
  // bound and the uplink with the others. Closed at the end of the test.
  std::shared_ptr<CtWingMqClient> Another(const std::string& tenant, const std::string& topic,
                                          const std::string& script, host::App& app) {
    ModelDriverSettings s;
    s.TenantId = tenant;
    s.Token = kToken;
    s.Topic = topic;
    s.ParseHandle = script;
    auto c = factory_(app, ctx_, "m-" + tenant, s);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    others_.push_back(c.value());
    return c.value();
  }

  // Waits until the subscription's consumer is on topic (subscriptions start at the latest message).
  bool Subscribed(const std::string& topic) {
    return WaitUntil(
        [&] {
          auto j = emu_->Get("/consumers");
          for (const auto& c : j.value("consumers", nlohmann::json::array())) {
            if (c.is_object() && c.value("topic", "") == "persistent://" + topic) return true;
          }
          return false;
        },
        30s);
  }
  std::size_t ConsumerCount() { return emu_->Get("/consumers").value("consumers", nlohmann::json::array()).size(); }

  void Publish(const std::string& topic, const nlohmann::json& messages) {
    auto r = emu_->Post("/publish", {{"topic", topic}, {"messages", messages}});
    ASSERT_EQ(r.value("count", -1), static_cast<int>(messages.size())) << r.dump();
  }
  nlohmann::json Acks(const std::string& topic, const std::string& sub) {
    return emu_->Get("/acks?ids=false&topic=" + topic + "&subscription=" + sub);
  }

  static bool HasLine(PointApp& app, const LogLine& line) {
    for (const auto& l : app.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  IoRuntime io_{2};  // outlives the clients and the factory's uplink runtime
  std::unique_ptr<Emulator> emu_;
  host::Drain drain_;
  PointApp app_;
  ScriptServer scripts_;
  Registries reg_;
  std::map<std::string, std::string> env_;
  MqClientFactory factory_;
  Cancel ctx_ = Cancel::Root();
  std::shared_ptr<CtWingMqClient> client_;
  std::vector<std::shared_ptr<CtWingMqClient>> others_;
};

TEST_F(UplinkSubscriptionTest, ReportsFlowFromThePushServiceToPoints) {
  PointApp& app = app_;
  auto client = Make(" t1 ", "a;b", R"(ok:[{"id":"dev1","values":{"temp":21.5}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/b"));
  // The receive task writes this line once it is running, which may follow the subscription.
  EXPECT_TRUE(WaitUntil([&] { return HasLine(app, {"info", "tenantId:t1,接收消息开始......"}); }, 30s));

  Publish("aep-msgpush/t1/a", {{{"payload", kReport}}, {{"payload", "not json"}}});
  Publish("aep-msgpush/t1/b", {{{"payload", kReport}}, {{"payload", R"({"messageType":"eventReport"})"}}});

  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 2; }, 30s));
  auto points = app.Points();
  EXPECT_EQ(points[0].id, "node1");
  EXPECT_EQ(points[0].fields.at(0).value, 21.5);

  // Every message is acknowledged, the one that failed to parse too.
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 2; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/b", "t1").value("count", 0) == 2; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return HasLine(app, {"error", "天翼云消息中未找到消息类型字段,not json"}); }, 30s));
  EXPECT_TRUE(HasLine(app, {"error", "解析天翼云消息失败,not json"}));

  auto inputs = scripts_.service().Inputs();
  ASSERT_EQ(inputs.size(), 2u);  // the event report runs no script
  std::vector<std::string> topics;
  for (const auto& in : inputs) {
    auto j = nlohmann::json::parse(in);
    EXPECT_EQ(j["payload"], kReport);
    topics.push_back(j["topic"]);
  }
  EXPECT_THAT(topics, Contains("persistent://aep-msgpush/t1/a"));
  EXPECT_THAT(topics, Contains("persistent://aep-msgpush/t1/b"));

  // Cancelling ends the waiting receive: one failure line, the exit line, consumers gone.
  ctx_.cancel();
  client->Close();
  std::vector<LogLine> lines;  // the client's own lines (the Pulsar client logs through the same logger)
  for (const auto& l : app.Lines()) {
    if (l.text.find("tenantId:t1") != std::string::npos) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), (LogLine{"info", "退出接收消息,tenantId:t1"}));
  EXPECT_EQ(lines[lines.size() - 2].level, "error");
  EXPECT_THAT(lines[lines.size() - 2].text, ::testing::StartsWith("接收消息失败,tenantId:t1,err:"));
  EXPECT_TRUE(WaitUntil([&] { return ConsumerCount() == 0; }, 30s));
}

TEST_F(UplinkSubscriptionTest, EmptyTopicListFailsTheSubscription) {
  PointApp& app = app_;
  auto client = Make("t1", ";", "ok:[]", app);
  ASSERT_TRUE(client);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(app, {"error", "接收消息失败,tenantId:t1,err:订阅topic失败"}); }, 60s));
}

// Lookups answer ServiceNotReady for a while (a bundle moving): the failed
// subscription is tried again, each failure logged, until it succeeds.
TEST_F(UplinkSubscriptionTest, FailedSubscriptionIsTriedAgainUntilItSucceeds) {
  emu_->Post("/faults", {{"lookupOutage", {{"ms", 4000}, {"error", "ServiceNotReady"}}}});
  MqClientDeps deps;
  deps.io = &io_.context();
  deps.mqServer = emu_->tls_url();
  deps.caFile = emu_->ca_file();
  deps.uplink.runScript = ScriptRunnerFrom(scripts_.slot());
  deps.uplink.registries = &reg_;
  deps.subscribeBackoff = {200ms, 1s};
  deps.adjust = [](pulsar::ClientOptions& o) { o.operation_timeout = 1s; };
  ModelDriverSettings s;
  s.TenantId = "t1";
  s.Token = kToken;
  s.Topic = "a";
  s.ParseHandle = R"(ok:[{"id":"dev1","values":{"temp":1}}])";
  auto c = NewCtwingMqClient(app_, ctx_, s, deps);
  ASSERT_TRUE(c.ok());
  client_ = c.value();
  EXPECT_TRUE(WaitUntil([&] { return HasLine(app_, {"error", "接收消息失败,tenantId:t1,err:订阅topic失败"}); }, 30s));
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  Publish("aep-msgpush/t1/a", {{{"payload", kReport}}});
  EXPECT_TRUE(WaitUntil([&] { return app_.PointCount() == 1; }, 30s));
}

TEST(UplinkClientDeathTest, UnusableClientEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registries reg;
  ScriptClientSlot slot;
  MqClientDeps deps;
  deps.mqServer = "127.0.0.1:1";
  deps.caFile = "/nonexistent/ca.pem";
  deps.uplink.runScript = ScriptRunnerFrom(slot);
  deps.uplink.registries = &reg;
  ModelDriverSettings s;
  s.TenantId = "t1";
  s.Topic = "a";
  EXPECT_EXIT(
      {
        IoRuntime io(1);
        deps.io = &io.context();
        PointApp app;
        (void)NewCtwingMqClient(app, Cancel::Root(), s, deps);
      },
      ::testing::ExitedWithCode(1), "Could not instantiate Pulsar client: ");
}

// Many reports against a slow script: the number of script calls at once never
// passes uplink.maxInFlight, and every report is published in the end.
class UplinkBoundConcurrency : public UplinkSubscriptionTest {};

TEST_F(UplinkBoundConcurrency, InFlightBoundHoldsAndNothingIsLost) {
  constexpr int kBound = 4;
  constexpr int kMessages = 60;
  env_["UPLINK.MAXINFLIGHT"] = std::to_string(kBound);
  PointApp& app = app_;
  auto client = Make("t1", "a", R"(slow:100:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));

  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < kMessages; ++i) messages.push_back({{"payload", kReport}});
  Publish("aep-msgpush/t1/a", messages);

  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == kMessages; }, 120s)) << app.PointCount();
  EXPECT_LE(scripts_.service().Peak(), kBound);
  EXPECT_GE(scripts_.service().Peak(), 2);  // the bound, not the loop, limited the calls
  EXPECT_EQ(scripts_.service().Calls(), kMessages);
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == kMessages; }, 30s));
}

// A report is acknowledged when its outcome is final: after its point is
// published (the default), or on receipt when so configured.
TEST_F(UplinkSubscriptionTest, AcknowledgementFollowsTheOutcomeOrTheReceipt) {
  for (const bool onReceipt : {false, true}) {
    SCOPED_TRACE(onReceipt ? "received" : "handled");
    TearDown();
    emu_->Post("/reset", nlohmann::json::object());
    env_["UPLINK.ACKNOWLEDGE"] = onReceipt ? "received" : "handled";
    PointApp app;
    ctx_ = Cancel::Root();
    const int before = scripts_.service().Calls();
    auto client = Make("t1", "a", R"(slow:1500:[{"id":"dev1","values":{"temp":1}}])", app);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
    Publish("aep-msgpush/t1/a", {{{"payload", kReport}}, {{"payload", kReport}}, {{"payload", kReport}}});
    ASSERT_TRUE(WaitUntil([&] { return scripts_.service().Calls() - before == 3; }, 30s));
    if (onReceipt) {
      EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 3; }, 30s));
      EXPECT_EQ(app.PointCount(), 0u) << "the script is still running";
    } else {
      // Nothing can be acknowledged before the script has answered.
      EXPECT_EQ(Acks("aep-msgpush/t1/a", "t1").value("count", -1), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 3; }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 3; }, 30s));
    TearDown();  // before app goes
  }
}

// A report whose script fails for good is acknowledged once and never comes
// back, also not to the next consumer of the subscription.
TEST_F(UplinkSubscriptionTest, RejectedReportIsAcknowledgedAndNeverReturns) {
  PointApp& app = app_;
  auto client = Make("t1", "a", "fail:bad script", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  Publish("aep-msgpush/t1/a", {{{"payload", kReport}}});
  ASSERT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 1; }, 30s));
  EXPECT_TRUE(HasLine(app, {"error", std::string("处理天翼云消息失败,") + kReport + ",err:bad script"}));

  ctx_.cancel();
  client->Close();
  EXPECT_TRUE(WaitUntil([&] { return ConsumerCount() == 0; }, 30s));
  ctx_ = Cancel::Root();
  PointApp next;
  ASSERT_TRUE(Make("t1", "a", R"(ok:[{"id":"dev1","values":{"temp":1}}])", next));
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  Publish("aep-msgpush/t1/a", {{{"payload", kReport}}});
  ASSERT_TRUE(WaitUntil([&] { return next.PointCount() == 1; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 2; }, 30s));
  EXPECT_EQ(scripts_.service().Calls(), 2);
  EXPECT_EQ(Acks("aep-msgpush/t1/a", "t1").value("duplicates", -1), 0);
  TearDown();  // before next goes
}

// A batched entry of 10 messages with one slow message: the entry is
// acknowledged once the last of its messages is final.
TEST_F(UplinkSubscriptionTest, BatchedEntryIsAcknowledgedAfterItsLastMessage) {
  PointApp& app = app_;
  auto client = Make("t1", "a", R"(slowif:slow-one:2000:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    messages.push_back({{"payload", i == 4 ? R"({"messageType":"dataReport","deviceId":"slow-one"})" : kReport}});
  }
  auto r = emu_->Post("/publish", {{"topic", "aep-msgpush/t1/a"}, {"messages", messages}, {"batchSize", 10}});
  ASSERT_EQ(r.value("count", -1), 10) << r.dump();
  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 9; }, 30s));
  EXPECT_EQ(Acks("aep-msgpush/t1/a", "t1").value("count", -1), 0) << "the slow message is not final yet";
  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 10; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 10; }, 30s));
}

// A series' value in the process's metrics text, -1 when it is not there.
long MetricValue(const std::string& series) {
  const std::string text = metrics::Process().WriteText();
  const auto at = text.find(series + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size() + 1));
}

// Four script calls that never answer, at an in-flight bound of 4: the
// deadline frees the slots, later reports flow, and the hung ones are
// published on a later attempt.
TEST_F(UplinkSubscriptionTest, HungScriptCallsMeetTheirDeadlineAndAreRetried) {
  env_["UPLINK.MAXINFLIGHT"] = "4";
  scripts_.client().SetTimeout(2s);
  PointApp& app = app_;
  auto client = Make("t1", "a", R"(hang:4:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) messages.push_back({{"payload", kReport}});
  Publish("aep-msgpush/t1/a", messages);
  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 8; }, 60s)) << app.PointCount() << " points, "
                                                                     << scripts_.service().Calls() << " calls";
  EXPECT_GE(scripts_.service().Calls(), 12);  // 4 hung, 4 more attempts of theirs, 4 others
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 8; }, 30s));
  EXPECT_LE(scripts_.service().Peak(), 4);
  EXPECT_GE(MetricValue(R"(tarvex_script_calls_total{model="m-t1",outcome="deadline_exceeded"})"), 4);
}

// The script service is away while reports arrive: they wait in their slots
// (retried with back-off, each one's error line written once), none is
// acknowledged, and when the service is back every one is published.
TEST_F(UplinkSubscriptionTest, ScriptServiceOutageLosesNothing) {
  env_["UPLINK.MAXINFLIGHT"] = "8";
  PointApp& app = app_;
  auto client = Make("t1", "a", R"(ok:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  scripts_.Down();
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) messages.push_back({{"payload", kReport}});
  Publish("aep-msgpush/t1/a", messages);
  auto failures = [&] {
    int n = 0;
    for (const auto& l : app.Lines()) {
      if (l.level == "error" && l.text.rfind(std::string("处理天翼云消息失败,") + kReport, 0) == 0) ++n;
    }
    return n;
  };
  // The bound holds: 8 reports taken, each reported once, the rest wait at the push service.
  ASSERT_TRUE(WaitUntil([&] { return failures() == 8; }, 30s)) << failures();
  EXPECT_EQ(Acks("aep-msgpush/t1/a", "t1").value("count", -1), 0);
  EXPECT_EQ(app.PointCount(), 0u);

  ASSERT_TRUE(scripts_.Up());
  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 20; }, 90s)) << app.PointCount();
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == 20; }, 30s));
  EXPECT_LE(failures(), 20) << "one error line per report at most";
}

// One report of each outcome through the push service: each is counted once
// by its outcome, and received = ended + in flight.
// What the gauges and the readiness check say is the subscription as it is:
// the push service going away shows within seconds (readiness names the
// model), and so does its return, counted as reconnections.
TEST_F(UplinkSubscriptionTest, PushStatusFollowsTheServiceGoingAwayAndComingBack) {
  auto value = MetricValue;
  const std::string m = R"(model="m-away")";
  auto notReady = [] {
    std::string out;
    for (const auto& [name, why] : metrics::ProcessReadiness().Evaluate().notReady) out += name + ": " + why + "; ";
    return out;
  };
  auto client = Make("away", "a;b", "bypayload", app_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitUntil([&] { return value("tarvex_push_connected{" + m + "}") == 1; }, 30s));
  EXPECT_EQ(value("tarvex_push_subscriptions_active{" + m + "}"), 2);
  EXPECT_EQ(notReady().find("m-away"), std::string::npos) << notReady();
  const auto reconnects = value("tarvex_push_reconnects_total{" + m + "}");

  emu_->Post("/faults", {{"down", true}});
  EXPECT_TRUE(WaitUntil([&] { return value("tarvex_push_connected{" + m + "}") == 0; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return value("tarvex_push_subscriptions_active{" + m + "}") == 0; }, 10s));
  EXPECT_NE(notReady().find("m-away"), std::string::npos) << notReady();
  // The failed attempts count while the service is away: an alert on the
  // counter fires during the outage, not after it.
  EXPECT_TRUE(WaitUntil([&] { return value("tarvex_push_reconnects_total{" + m + "}") >= reconnects + 4; }, 30s))
      << value("tarvex_push_reconnects_total{" + m + "}");

  emu_->Post("/faults", {{"down", false}});
  EXPECT_TRUE(WaitUntil([&] { return value("tarvex_push_connected{" + m + "}") == 1; }, 10s));
  EXPECT_EQ(value("tarvex_push_subscriptions_active{" + m + "}"), 2);
  EXPECT_EQ(notReady().find("m-away"), std::string::npos) << notReady();
  Publish("aep-msgpush/away/b", {{{"payload", kReport}}});
  EXPECT_TRUE(WaitUntil([&] { return app_.PointCount() == 1; }, 30s));
}

TEST_F(UplinkSubscriptionTest, ReportOutcomesAreCounted) {
  PointApp& app = app_;
  AddDevice(reg_, "dev3", "node3", {"temp"});
  app.failFor = {"node3"};
  auto client = Make("metrics", "a", "bypayload", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/metrics/a"));
  auto report = [](const std::string& mark) { return R"({"messageType":"dataReport","m":")" + mark + R"("})"; };
  Publish("aep-msgpush/metrics/a", {{{"payload", report("ok")}},
                                    {{"payload", "not json"}},
                                    {{"payload", R"({"messageType":"eventReport"})"}},
                                    {{"payload", report("@fail")}},
                                    {{"payload", report("@bad")}},
                                    {{"payload", report("@ghost")}},
                                    {{"payload", report("@dev3")}}});
  ASSERT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/metrics/a", "metrics").value("count", 0) == 7; }, 30s));
  auto value = MetricValue;
  const std::string m = R"(model="m-metrics")";
  for (const char* outcome : {"published", "not_json", "other_message_type", "script_error",
                              "script_result_undecodable", "no_device", "publish_failed"}) {
    EXPECT_EQ(value("tarvex_reports_ended_total{" + m + ",outcome=\"" + outcome + "\"}"), 1) << outcome;
  }
  EXPECT_EQ(value("tarvex_reports_received_total{" + m + "}"), 7);
  EXPECT_EQ(value("tarvex_reports_in_flight{" + m + "}"), 0);
  EXPECT_EQ(value("tarvex_reports_acknowledged_total{" + m + "}"), 7);
  EXPECT_EQ(value("tarvex_points_published_total{" + m + "}"), 1);
  EXPECT_EQ(value("tarvex_point_publish_failures_total{" + m + "}"), 1);
  EXPECT_EQ(value("tarvex_script_calls_total{" + m + ",outcome=\"ok\"}"), 4);
  EXPECT_EQ(value("tarvex_script_calls_total{" + m + ",outcome=\"error\"}"), 1);
  EXPECT_EQ(value("tarvex_push_subscriptions_active{" + m + "}"), 1);
  EXPECT_EQ(metrics::ProcessReadiness().Evaluate().ready, true);

  // The push service closes the consumer: subscribed again, and counted.
  emu_->Post("/faults", {{"closeConsumers", true}});
  EXPECT_TRUE(WaitUntil([&] { return value("tarvex_push_reconnects_total{" + m + "}") >= 1; }, 60s))
      << value("tarvex_push_reconnects_total{" + m + "}");
}

// The process's peak resident set so far, in KiB (0 when unknown).
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Overload: 50,000 reports wait at the push service while the script service
// answers slowly. The driver takes no more than its bounds allow (the receive
// queue and the in-flight limit; the rest stays at the push service), so its
// memory does not grow with the backlog, and in the end every report is
// published exactly once. What it holds is what the push service delivered
// less what it finished: the push service's own count of unacknowledged
// messages also has the acknowledgements still on their way, which take
// longer the busier the machine, so it is only reported.
TEST_F(UplinkBoundConcurrency, FiftyThousandQueuedReportsArePublishedWithinTheBounds) {
  constexpr int kBound = 256;
  constexpr int kMessages = 50000;
  constexpr int kReceiverQueue = 1000;  // the consumer's default receive queue
  constexpr int kBatch = 100;
  env_["UPLINK.MAXINFLIGHT"] = std::to_string(kBound);
  PointApp& app = app_;
  app.keepPoints = false;
  scripts_.service().keepInputs = false;
  app.GetLogger()->set_level(spdlog::level::info);  // no debug line per point piling up in the recorder
  auto client = Make("t1", "a", R"(slow:20:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));
  const long rssBefore = PeakRssKb();

  // Counted from here: the push service and the metrics may have seen earlier work.
  const std::string finished = R"(tarvex_reports_acknowledged_total{model="m-t1"})";
  const long doneBefore = MetricValue(finished);
  const long deliveredBefore = emu_->Get("/stats").value("messagesDispatched", 0L);
  auto published = emu_->Post("/publish", {{"topic", "aep-msgpush/t1/a"},
                                            {"payload", kReport},
                                            {"count", kMessages},
                                            {"batchSize", kBatch},
                                            {"quiet", true}});
  ASSERT_EQ(published.value("count", -1), kMessages) << published.dump();

  long maxHeld = 0;
  int maxUnacked = 0;
  int maxBacklog = 0;
  const bool all = WaitUntil(
      [&] {
        // Finished first, delivered after: the difference can only be larger
        // than what was held at either moment.
        const long done = MetricValue(finished);
        const long delivered = emu_->Get("/stats").value("messagesDispatched", 0L);
        maxHeld = std::max(maxHeld, (delivered - deliveredBefore) - (done - doneBefore));
        auto a = Acks("aep-msgpush/t1/a", "t1");
        maxUnacked = std::max(maxUnacked, a.value("unacked", 0));
        maxBacklog = std::max(maxBacklog, a.value("backlog", 0));
        return app.PointCount() >= static_cast<std::size_t>(kMessages);
      },
      600s, 200ms);
  ASSERT_TRUE(all) << app.PointCount() << " of " << kMessages << " published";
  const long rssAfter = PeakRssKb();

  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/t1/a", "t1").value("count", 0) == kMessages; }, 30s));
  EXPECT_EQ(app.PointCount(), static_cast<std::size_t>(kMessages));  // none twice
  EXPECT_EQ(scripts_.service().Calls(), kMessages);
  EXPECT_LE(scripts_.service().Peak(), kBound);
  // The backlog really built up at the push service, and the driver held no
  // more than its receive queue (which a batch may overshoot by less than
  // itself), the in-flight bound, and what finished between the two reads.
  EXPECT_GT(maxBacklog, kMessages / 5);
  EXPECT_LE(maxHeld, kReceiverQueue + kBound + 2 * kBatch);

  RecordProperty("peak_rss_kib_before", std::to_string(rssBefore));
  RecordProperty("peak_rss_kib_after", std::to_string(rssAfter));
  std::printf("overload: %d reports, peak RSS %ld KiB before, %ld KiB after (+%ld KiB); most held by the driver %ld, "
              "most unacknowledged at the push service %d, largest backlog %d\n",
              kMessages, rssBefore, rssAfter, rssAfter - rssBefore, maxHeld, maxUnacked, maxBacklog);
}

// The shutdown drain stops the intake and waits for the reports already taken.
TEST_F(UplinkBoundConcurrency, ShutdownDrainFinishesTakenReportsAndStopsReceiving) {
  env_["UPLINK.MAXINFLIGHT"] = "3";
  host::Drain& drain = drain_;
  PointApp& app = app_;
  app.SetDrain(&drain);
  auto client = Make("t1", "a", R"(slow:300:[{"id":"dev1","values":{"temp":1}}])", app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Subscribed("aep-msgpush/t1/a"));

  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 30; ++i) messages.push_back({{"payload", kReport}});
  Publish("aep-msgpush/t1/a", messages);
  ASSERT_TRUE(WaitUntil([&] { return scripts_.service().Calls() >= 1; }, 30s));

  EXPECT_TRUE(drain.Run(60s));
  EXPECT_TRUE(WaitUntil([&] { return HasLine(app, {"info", "退出接收消息,tenantId:t1"}); }, 30s));
  // Everything taken was finished; the rest stays at the push service.
  const int calls = scripts_.service().Calls();
  EXPECT_EQ(static_cast<int>(app.PointCount()), calls);
  EXPECT_LT(calls, 30);
  // Acknowledgements travel on after a report has ended.
  int acked = -1;
  WaitUntil([&] { return (acked = Acks("aep-msgpush/t1/a", "t1").value("count", -1)) >= calls; }, 30s);
  EXPECT_EQ(acked, calls);
}

// Two models share the in-flight bound; the parse script of one of them
// fails (the script service answers UNAVAILABLE for it, or never answers
// before the deadline). The other model's reports are published within
// seconds; the failing model backs off as a model and, once its script
// answers again, every one of its reports is published.
class UplinkIsolationConcurrency : public UplinkSubscriptionTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(UplinkIsolationConcurrency, OneModelsFailingScriptHoldsNoOtherModelBack) {
  env_["UPLINK.MAXINFLIGHT"] = "32";
  scripts_.client().SetTimeout(1s);
  AddDevice(reg_, "dev2", "node2", {"temp"});
  PointApp& appA = app_;
  PointApp appB;
  const std::string mode = GetParam();
  ASSERT_TRUE(Make("ta", "a", mode + R"(:a:[{"id":"dev1","values":{"temp":1}}])", appA));
  ASSERT_TRUE(Another("tb", "b", R"(ok:[{"id":"dev2","values":{"temp":2}}])", appB));
  ASSERT_TRUE(Subscribed("aep-msgpush/ta/a"));
  ASSERT_TRUE(Subscribed("aep-msgpush/tb/b"));
  // B has been served once, so the process knows that reports can succeed.
  Publish("aep-msgpush/tb/b", {{{"payload", kReport}}});
  ASSERT_TRUE(WaitUntil([&] { return appB.PointCount() == 1; }, 30s));

  scripts_.service().Break("a", true);
  nlohmann::json toA = nlohmann::json::array();
  for (int i = 0; i < 120; ++i) toA.push_back({{"payload", kReport}});
  Publish("aep-msgpush/ta/a", toA);
  // A's reports hold the whole bound with their retries.
  ASSERT_TRUE(WaitUntil([&] { return MetricValue(R"(tarvex_reports_retried_total{model="m-ta"})") >= 32; }, 60s));

  nlohmann::json toB = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) toB.push_back({{"payload", kReport}});
  Publish("aep-msgpush/tb/b", toB);
  EXPECT_TRUE(WaitUntil([&] { return appB.PointCount() == 21; }, 20s)) << appB.PointCount() - 1 << " of 20";
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/tb/b", "tb").value("count", 0) == 21; }, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] { return MetricValue(R"(tarvex_uplink_model_state{model="m-ta",state="backing_off"})") == 1; }, 30s));
  EXPECT_EQ(MetricValue(R"(tarvex_uplink_model_state{model="m-tb",state="backing_off"})"), 0);
  EXPECT_EQ(Acks("aep-msgpush/ta/a", "ta").value("count", -1), 0) << "nothing of A is final yet";
  auto lineWith = [](PointApp& app, const std::string& level, const std::string& part) {
    for (const auto& l : app.Lines()) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(lineWith(appA, "warning", "模型[m-ta]的消息处理连续"));
  // Still ready: the trouble is one model's, and readiness names it.
  const auto readiness = metrics::ProcessReadiness().Evaluate();
  EXPECT_TRUE(readiness.notReady.empty() || readiness.notReady[0].first != "models");
  EXPECT_THAT(readiness.degraded, Contains(std::pair<std::string, std::string>("models", "backing off: m-ta")));

  scripts_.service().Break("a", false);
  ASSERT_TRUE(WaitUntil([&] { return appA.PointCount() >= 120; }, 120s)) << appA.PointCount() << " of 120";
  EXPECT_TRUE(WaitUntil([&] { return Acks("aep-msgpush/ta/a", "ta").value("count", 0) == 120; }, 60s));
  EXPECT_EQ(Acks("aep-msgpush/ta/a", "ta").value("duplicates", -1), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return MetricValue(R"(tarvex_uplink_model_state{model="m-ta",state="flowing"})") == 1; }, 30s));
  EXPECT_TRUE(lineWith(appA, "info", "模型[m-ta]的消息处理已恢复"));
  TearDown();  // before appB goes
}

INSTANTIATE_TEST_SUITE_P(Failures, UplinkIsolationConcurrency, ::testing::Values("unavailable", "stuck"),
                         [](const auto& info) { return std::string(info.param); });

// Three models at a small bound, one of them flooding: the other two are each
// served their share while the flood is still being worked off.
TEST_F(UplinkIsolationConcurrency, ModelsAtTheBoundAreServedTheirShareBesideAFlood) {
  env_["UPLINK.MAXINFLIGHT"] = "6";
  AddDevice(reg_, "dev2", "node2", {"temp"});
  PointApp& flood = app_;
  PointApp g, h;
  ASSERT_TRUE(Make("tf", "a", R"(slow:50:[{"id":"dev1","values":{"temp":1}}])", flood));
  ASSERT_TRUE(Another("tg", "a", R"(slow:50:[{"id":"dev2","values":{"temp":1}}])", g));
  ASSERT_TRUE(Another("th", "a", R"(slow:50:[{"id":"dev2","values":{"temp":1}}])", h));
  for (const char* t : {"aep-msgpush/tf/a", "aep-msgpush/tg/a", "aep-msgpush/th/a"}) ASSERT_TRUE(Subscribed(t));
  scripts_.service().keepInputs = false;
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) many.push_back({{"payload", kReport}});
  Publish("aep-msgpush/tf/a", many);
  ASSERT_TRUE(WaitUntil([&] { return flood.PointCount() >= 12; }, 30s));
  nlohmann::json few = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) few.push_back({{"payload", kReport}});
  Publish("aep-msgpush/tg/a", few);
  Publish("aep-msgpush/th/a", few);
  ASSERT_TRUE(WaitUntil([&] { return g.PointCount() == 10 && h.PointCount() == 10; }, 60s));
  EXPECT_LT(flood.PointCount(), 600u) << "the flood was not worked off first";
  EXPECT_TRUE(WaitUntil([&] { return flood.PointCount() == 600; }, 120s));
  TearDown();  // before g and h go
}

}  // namespace
}  // namespace tarvex::ctwing::testing
