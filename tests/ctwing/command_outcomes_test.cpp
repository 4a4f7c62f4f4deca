// Command outcomes and device presence: the table that links CTWing's command
// ids to serial numbers, the run logs of the command path, and the device
// events and run logs made of push messages.
#include "ctwing/command_links.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ctwing/aep_device_command.hpp"
#include "ctwing/command_tasks.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/device_outcomes.hpp"
#include "ctwing/outcome_settings.hpp"
#include "ctwing/settings.hpp"
#include "ctwing/uplink_handler.hpp"
#include "ctwing/uplink_runtime.hpp"
#include "driver_fakes.hpp"
#include "host/config/config_store.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An App that records the events and run logs it is handed; the first
// refuseNext of them are refused.
class OutcomeApp final : public host::App {
 public:
  // The level is trace so that debug lines reach the recording sink; several tests compare them
  // word for word.
  OutcomeApp() : sink_(std::make_shared<RecordingSink>()), logger_(std::make_shared<spdlog::logger>("outcomes", sink_)) {
    logger_->set_level(spdlog::level::trace);
  }
  std::vector<LogLine> Lines() { return sink_->Lines(); }
  std::vector<host::Event> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<host::Log> RunLogs() {
    std::lock_guard<std::mutex> lk(mu_);
    return runLogs_;
  }
  // Sets how many of the coming RunLog and WriteEvent calls are refused, counted together. A new
  // value replaces what is left of the old one, and 0 ends the refusals.
  void RefuseNext(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    refuseNext_ = n;
  }
  // Counts refused and accepted calls alike, which lets a test see retries that leave nothing in
  // Events or RunLogs.
  int Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

  // No test here expects the platform API to be used, so a call ends the process at once and can't
  // pass unnoticed.
  platform::Client& ApiClient() override { std::abort(); }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string&, const json&) override {}
  void LogError(const std::string&, const json&) override {}
  void LogInfo(const std::string&, const json&) override {}
  void LogWarn(const std::string&, const json&) override {}
  Error RunLog(const host::Log& log) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (Refused()) return Error::Of("refused for the test");
    runLogs_.push_back(log);
    return Error();
  }
  Error UpdateNode(const std::string&, const json&) override { return Error(); }
  Error WriteEvent(const host::Event& event) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (Refused()) return Error::Of("refused for the test");
    events_.push_back(event);
    return Error();
  }
  Error WritePoints(const host::Point&) override { return Error(); }

 private:
  // Must be called with mu_ held, as it changes both counters. After RefuseNext(2), two calls
  // return true, the third returns false and is recorded by its caller, and Calls gives 3 more
  // than before.
  bool Refused() {
    ++calls_;
    if (refuseNext_ == 0) return false;
    --refuseNext_;
    return true;
  }
  // Declared before logger_, because members are initialised in order of declaration and the
  // logger is built from the sink.
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mu_;
  std::vector<host::Event> events_;
  std::vector<host::Log> runLogs_;
  int refuseNext_ = 0;
  int calls_ = 0;
};

// ---- the table ----------------------------------------------------------------

struct FakeSteady {
  // Time stands still until a test moves it, so lifetimes can be checked to the exact second
  // without sleeping.
  std::chrono::steady_clock::time_point now{};
  // The returned function reads now through this, so the clock object has to outlive the table
  // that uses it.
  CommandLinks::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CommandLinks, EntriesLiveTheirTimeToLiveThenMatchNothing) {
  FakeSteady clock;
  CommandLinks links(CommandLinks::Limits{10s, 100}, clock.fn());
  links.Remember("15114816", "674", {"s-1", "node1", "m1"});
  clock.now += 9s;
  // Remembered at 9 s, so when the clock reaches 10 s this entry is 1 s old while 674 has reached
  // its full 10 s.
  links.Remember("15114816", "675", {"s-2", "node1", "m1"});
  auto hit = links.Find("15114816", "674");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->serialNo, "s-1");
  EXPECT_EQ(hit->nodeId, "node1");

  clock.now += 1s;  // 674 has lived 10 s
  // An entry whose age equals the time to live is already gone, and it no longer counts in Size
  // either.
  EXPECT_FALSE(links.Find("15114816", "674"));
  EXPECT_EQ(links.Size(), 1u);
  EXPECT_TRUE(links.Find("15114816", "675"));
  // Remembered again, a command starts a fresh life.
  links.Remember("15114816", "675", {"s-2b", "node1", "m1"});
  // The clock is now at 19 s. The first life of 675 began at 9 s and would end right here, so a
  // hit proves that remembering it at 10 s restarted the time. One second later the second life is
  // over as well.
  clock.now += 9s;
  EXPECT_EQ(links.Find("15114816", "675")->serialNo, "s-2b");
  clock.now += 1s;
  EXPECT_FALSE(links.Find("15114816", "675"));
  EXPECT_EQ(links.Size(), 0u);
  EXPECT_EQ(links.Evicted(), 0u);  // expiry is not eviction
}

TEST(CommandLinks, AtTheSizeBoundTheOldestMakesWayAndIsCounted) {
  metrics::Counter evicted;
  // With two hours to live nothing expires during the test, so whatever disappears was pushed out
  // by the bound of 3. The counter passed in has to agree with the table's own Evicted.
  CommandLinks links(CommandLinks::Limits{7200s, 3}, nullptr, &evicted);
  // Five entries into three places: 4 pushes out 1, and 5 pushes out 2, which leaves 3, 4 and 5
  // and an eviction count of 2.
  for (int i = 1; i <= 5; ++i) links.Remember("1", std::to_string(i), {"s-" + std::to_string(i), "n", "m"});
  EXPECT_EQ(links.Size(), 3u);
  EXPECT_EQ(links.Evicted(), 2u);
  EXPECT_EQ(evicted.Value(), 2u);
  EXPECT_FALSE(links.Find("1", "1"));
  EXPECT_FALSE(links.Find("1", "2"));
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(links.Find("1", std::to_string(i))->serialNo, "s-" + std::to_string(i));
  // Replacing an entry is not an eviction.
  links.Remember("1", "5", {"s-5b", "n", "m"});
  EXPECT_EQ(links.Evicted(), 2u);
  EXPECT_EQ(links.Size(), 3u);
}

TEST(CommandLinks, ACommandIsKnownWithinItsProduct) {
  CommandLinks links;
  // Stored with a sign and found below both with and without it, so the product id is brought to
  // one form on both sides. The same command id under product 99 stays a separate entry.
  links.Remember("+15114816", "674", {"s-1", "n", "m"});
  links.Remember("99", "674", {"s-other", "n2", "m2"});
  // CTWing writes product ids as text or number; the configuration may carry a sign.
  EXPECT_EQ(links.Find("15114816", "674")->serialNo, "s-1");
  EXPECT_EQ(links.Find("+15114816", "674")->serialNo, "s-1");
  EXPECT_EQ(links.Find("99", "674")->serialNo, "s-other");
  // Near misses have to fail: a product that differs in its last digit, an empty product, and an
  // id that is merely the beginning of a stored one.
  EXPECT_FALSE(links.Find("15114817", "674"));
  EXPECT_FALSE(links.Find("", "674"));
  EXPECT_FALSE(links.Find("15114816", "67"));
}

// ---- settings, status words, the gateway's answer -----------------------------------

TEST(CommandOutcomeSettings, OffUnlessSwitchedOn) {
  std::map<std::string, std::string> env;
  // The lookup captures env by reference, so the test changes the map and reads again without
  // building a new store.
  host::ConfigStore store([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ctwing::DeclareSettings(store);
  // Each call uses a fresh reader, so a failure from one reading can't carry over into the next.
  // The settings come back even when a word was refused; the refusal has to be asked for
  // separately.
  auto read = [&store](Error* refused = nullptr) {
    host::SettingsReader reader(store);
    OutcomeSettings s = ReadOutcomeSettings(reader);
    if (refused != nullptr) *refused = reader.failure();
    return s;
  };
  // With nothing set, the event ids and the prefix already have their defaults, so switching a
  // report on is enough to get usable names.
  OutcomeSettings s = read();
  EXPECT_FALSE(s.any());
  EXPECT_EQ(s.onlineEventId, "online");
  EXPECT_EQ(s.offlineEventId, "offline");
  EXPECT_EQ(s.deviceEventPrefix, "ctwing-event-");

  // Assigning the map drops every earlier entry. The offline id is left out on purpose of the
  // check below: it keeps its default while its online counterpart changes.
  env = {{"COMMAND.RUNLOGS", "On"}, {"UPLINK.PRESENCEEVENTS", "true"}, {"UPLINK.DEVICEEVENTS", "1"},
         {"UPLINK.ONLINEEVENTID", "up"}, {"UPLINK.DEVICEEVENTPREFIX", "alarm-"}};
  s = read();
  EXPECT_TRUE(s.runLogs && s.presenceEvents && s.deviceEvents);
  EXPECT_EQ(s.onlineEventId, "up");
  EXPECT_EQ(s.offlineEventId, "offline");
  EXPECT_EQ(s.deviceEventPrefix, "alarm-");
  // An empty value counts as off, just like a missing one.
  for (const char* off : {"", "off", "false", "0", "no"}) {
    env["COMMAND.RUNLOGS"] = off;
    EXPECT_FALSE(read().runLogs) << off;
  }
  // Letter case and surrounding blanks don't matter for a switch, as TRUE and the padded yes show.
  for (const char* on : {"on", "TRUE", " yes ", "1"}) {
    env["COMMAND.RUNLOGS"] = on;
    EXPECT_TRUE(read().runLogs) << on;
  }

  // At start a word that is neither on nor off is refused, naming its key.
  Error bad;
  read(&bad);
  // The map still holds valid words from the steps above, so this reading must succeed. It makes
  // the one change that follows the sole cause of the refusal.
  EXPECT_FALSE(bad);
  env["UPLINK.DEVICEEVENTS"] = "enabled";
  read(&bad);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "uplink.deviceEvents \"enabled\": must be on or off");
}

TEST(CommandOutcomeSettings, RunLogStatusWords) {
  // Letter case is folded but blanks are not trimmed: delivered is recognised, while DELIVERED
  // with a trailing blank becomes other. Every word outside the table also ends as other, so the
  // set of results stays small whatever the gateway sends.
  const std::pair<const char*, const char*> cases[] = {
      {"指令已保存", "saved"},  {"SENT", "sent"},         {"DELIVERED", "delivered"}, {"delivered", "delivered"},
      {"COMPLETED", "completed"}, {"failed", "failed"},   {"TTL_TIMEOUT", "timeout"}, {"CANCELED", "cancelled"},
      {"", "other"},            {"DELIVERED ", "other"}, {"执行中", "other"},
  };
  // The result is a C string, so it is compared by content; EXPECT_EQ would compare pointers.
  for (const auto& [status, word] : cases) EXPECT_STREQ(RunLogStatusWord(status), word) << status;
}

TEST(CommandRunLog, TheGatewaysAnswerOrTheFailure) {
  // Returns an optional so that the answered cases have the same type as the one where the request
  // failed and there is no answer at all.
  auto answer = [](long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return std::optional<HttpResponse>(std::move(r));
  };
  struct Case {
    const char* name;
    Error err;
    std::optional<HttpResponse> answer;
    const char* status;
    const char* desc;
  };
  // A command counts as created when the code is 0 and there is a command id, as text or number;
  // desc is then the id as text. Otherwise the status is failed, and desc is the gateway's msg,
  // the HTTP status when the body is not JSON, or the error text when no answer came. Code 0
  // without an id therefore gives failed with desc ok.
  const Case cases[] = {
      {"created", Error(), answer(200, R"({"code":0,"msg":"ok","result":{"commandId":"674","commandStatus":"指令已保存"}})"),
       "指令已保存", "674"},
      {"numeric id", Error(), answer(200, R"({"code":0,"result":{"commandId":675,"commandStatus":"指令已保存"}})"),
       "指令已保存", "675"},
      {"refused", Error(), answer(200, R"({"code":1001,"msg":"设备不存在","result":null})"), "failed", "设备不存在"},
      {"no id", Error(), answer(200, R"({"code":0,"msg":"ok","result":{}})"), "failed", "ok"},
      {"not JSON", Error(), answer(502, "<html>bad gateway</html>"), "failed", "HTTP 502"},
      {"request failed", Error::Of("request timed out"), std::nullopt, "failed", "request timed out"},
  };
  for (const auto& c : cases) {
    host::Log log = CommandRunLog("s-9", 1234, c.err, c.answer);
    EXPECT_EQ(log.serial_no, "s-9") << c.name;
    EXPECT_EQ(log.status, c.status) << c.name;
    EXPECT_EQ(log.desc, c.desc) << c.name;
    EXPECT_EQ(log.unix_time, 1234) << c.name;
  }
}

// A batch goes to each device as a run request would, when run logs are on.
TEST(CommandRunLog, BatchCommandsGetOneRunLogPerDeviceCommand) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    Registries reg;
    // n1 alone is in the table. The batch names n1 and n2, so one command is accepted and fails
    // later in its task, while the other fails because its device is unknown.
    EditTable(reg, [](DeviceTable& t) {
      auto rtu = std::make_shared<RTU>();
      rtu->ModelId = "m-batch";
      rtu->NodeId = "n1";
      t.RTUMap.Store("n1", std::shared_ptr<const RTU>(std::move(rtu)));
    });
    FakeMqFactory clients;
    std::ostringstream out;
    DriverTarvexDeps deps;
    deps.runLogs = on;
    deps.startScript = [](const Cancel&, host::LoggerSource&, const reqScript&) { return Error(); };
    deps.newMqClient = clients.Factory();
    deps.registries = &reg;
    deps.out = &out;
    auto driver = NewDriverTarvex(std::move(deps));
    OutcomeApp app;
    // No script client: the accepted device's command fails in its task.
    auto answer = driver->BatchRun(app, host::BatchCommand{{"n1", "n2"}, "b-1",
                                                           json::parse(R"({"name":"open","params":{"open":1},"ops":[{}]})")});
    // The batch itself answers ok with an empty value although both of its commands fail; what
    // became of each device shows in the run logs.
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer.value().has_value());
    // The accepted command runs in a task of its own, so reading the run logs before it has ended
    // could miss one.
    driver->WaitCommands();
    // A multiset, because the two failures come about in different places and their order is not
    // part of the check, while a doubled run log would still show.
    std::multiset<std::string> got;
    for (const auto& l : app.RunLogs()) got.insert(l.serial_no + " " + l.status + " " + l.desc);
    if (on) {
      EXPECT_EQ(got, (std::multiset<std::string>{"b-1 failed nodejs grpc client id nil", "b-1 failed 平台中未找到该设备"}));
    } else {
      EXPECT_TRUE(got.empty());
      // With run logs off the failures leave no log line either: the line for the batch call is
      // the whole output.
      EXPECT_EQ(app.Lines(), (std::vector<LogLine>{{"debug", "BatchRun"}}));
    }
  }
}

// ---- push messages ---------------------------------------------------------------

std::shared_ptr<RTU> Device(const std::string& node, const std::string& ctwingId, const std::string& product) {
  // Makes a device whose custom id is derived from its node, node1 giving node1-custom. The model
  // settings are shared as const, so they are filled in a local object first and copied.
  auto rtu = std::make_shared<RTU>();
  rtu->ModelId = "m-out";
  rtu->NodeId = node;
  ModelDriverSettings model;
  model.ProductId = product;
  rtu->ModelDriverSettings = std::make_shared<const ModelDriverSettings>(model);
  rtu->NodeDriverSettings.DeviceCustomID = node + "-custom";
  rtu->NodeDriverSettings.CtwingDeviceID = ctwingId;
  return rtu;
}

class DeviceOutcomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EditTable(reg_, [&](DeviceTable& t) {
      // Id c1 appears twice, as node1 in product 15114816 and as node9 in product 777. A lookup
      // that ignored the product could not tell the two apart.
      for (auto rtu : {Device("node1", "c1", "15114816"), Device("node2", "c2", "15114816"),
                       Device("node9", "c1", "777")}) {
        t.RTUMap.Store(rtu->NodeId, std::shared_ptr<const RTU>(rtu));
        t.DeviceCustomID2nodeID.Store(rtu->NodeDriverSettings.DeviceCustomID, rtu->NodeId);
      }
    });
  }

  // The order matters. The runtime goes first while the context still runs; dropping the work
  // guard then lets io_.run() return; and join waits for that. With the guard still in place join
  // would block, and an unjoined thread would end the process when destroyed.
  void TearDown() override {
    runtime_.reset();
    work_.reset();
    ioThread_.join();
  }

  // Pauses of 1 and 2 ms inside a limit of 5 s leave room for a few refusals without slowing the
  // tests. Tests that are about the limit itself change retryFor on the returned object.
  DeviceOutcomes::Options Options(OutcomeSettings s) {
    DeviceOutcomes::Options o;
    o.settings = std::move(s);
    o.links = &links_;
    o.retryFor = 5s;
    o.backoffSteps = {1ms, 2ms};
    // A fixed time makes it visible when a message without a timestamp was given the current one.
    o.nowMillis = [] { return int64_t{42}; };
    // The pauses between tries on executor timers, as the driver has them.
    o.schedule = [rt = runtime_.get()](std::chrono::milliseconds d, std::function<void()> fn) {
      // The runtime is captured as a bare pointer, so outcomes built from these options must not
      // schedule after runtime_ is reset. Tests let the outcomes go first.
      rt->After(d, std::move(fn));
    };
    return o;
  }
  std::unique_ptr<DeviceOutcomes> Make(OutcomeSettings s) { return std::make_unique<DeviceOutcomes>(Options(std::move(s))); }
  static OutcomeSettings AllOn() {
    OutcomeSettings s;
    s.runLogs = s.presenceEvents = s.deviceEvents = true;
    return s;
  }

  // Hands the messages to the outcomes as the listener does (each with its
  // report), waits for them and returns how many ended with each outcome.
  std::map<ReportOutcome, int> Handle(DeviceOutcomes& outcomes, const std::vector<json>& messages) {
    // The counters add up over all calls on the same metrics, and one test calls Handle twice, so
    // the result is the difference between two readings.
    const auto before = metrics_->reports.Read();
    for (const auto& m : messages) {
      // A message without a type is looked up as an empty string. An unwanted message fails the
      // test and is skipped, since there is no kind to post it under.
      auto kind = outcomes.Wants(m.value("messageType", ""));
      EXPECT_TRUE(kind) << m.dump();
      if (!kind) continue;
      // Takes one place of the limit for each message; the report made next gives it back when it
      // ends. That is why InUse must be 0 after WaitIdle.
      EXPECT_TRUE(place_->TryAcquire());
      auto report = std::make_shared<Report>(nullptr, pulsar::MessageId{}, false, place_, host::Drain::Ticket(), metrics_);
      // The message refers to the fixture's app, registries and metrics and shares the report. The
      // loop's own reference to the report ends with this pass, so the outcomes decide how long it
      // lives.
      outcomes.Post(OutcomeMessage{*kind, m.dump(), app_, &reg_, metrics_, report});
    }
    outcomes.WaitIdle();
    EXPECT_EQ(limit_->InUse(), 0u) << "every report ended";
    const auto after = metrics_->reports.Read();
    std::map<ReportOutcome, int> ended;
    // The index in the array is the numeric value of the outcome. Outcomes that did not change are
    // left out, so the expected maps name just those that occurred.
    for (std::size_t i = 0; i < after.ended.size(); ++i) {
      if (after.ended[i] != before.ended[i]) ended[static_cast<ReportOutcome>(i)] = static_cast<int>(after.ended[i] - before.ended[i]);
    }
    return ended;
  }

  // Task id and product are JSON values, so that a test can send either as text or as a number.
  static json Response(const json& taskId, const char* code, const char* detail, const json& product = "15114816") {
    return {{"timestamp", 1650554828842},     {"tenantId", "2000033629"}, {"taskId", taskId},
            {"result", {{"resultDetail", detail}, {"resultCode", code}}}, {"protocol", "lwm2m"},
            {"productId", product},           {"messageType", "commandResponse"}, {"deviceId", "c1"}};
  }

  // The order of declaration matters: the thread starts as soon as it is constructed and needs
  // both the context and the work guard. Without the guard, run() could return at once for lack of
  // work and the retry timers would not fire.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread ioThread_{[this] { io_.run(); }};
  std::unique_ptr<UplinkRuntime> runtime_ = std::make_unique<UplinkRuntime>(io_);
  OutcomeApp app_;
  Registries reg_;
  CommandLinks links_;
  // Far more places than a test here has messages in flight, so TryAcquire is expected to succeed
  // each time.
  std::shared_ptr<InFlightLimit> limit_ = std::make_shared<InFlightLimit>(64);
  std::shared_ptr<FairGate::Share> place_ = limit_->Join();
  std::shared_ptr<ModelMetrics> metrics_ = std::make_shared<ModelMetrics>(ForModel("m-out-test"));
};

TEST_F(DeviceOutcomesTest, ResponsesOfAKnownCommandBecomeItsRunLogsInOrder) {
  auto outcomes = Make(AllOn());
  // Ties task 674 of this product to serial s-1. The responses carry no serial number, so the one
  // in the run logs can come from nowhere but this entry.
  links_.Remember("15114816", "674", {"s-1", "node1", "m-out-test"});
  const uint64_t unmatched = metrics_->responsesUnmatched.Value();
  const uint64_t delivered = RunLogsPublished("m-out-test", "DELIVERED").Value();
  // Two of the four match: 674 as text and 674 as a number. Task 675 was not remembered, and the
  // last message names 674 under product 99, where it is unknown.
  const auto ended = Handle(*outcomes, {Response("674", "DELIVERED", ""), Response(674, "COMPLETED", "done"),
                                        Response(675, "DELIVERED", ""), Response("674", "DELIVERED", "", "99")});
  // Unmatched responses end as kOtherMessageType and not as a failure, so they are finished with
  // and not tried again.
  EXPECT_EQ(ended, (std::map<ReportOutcome, int>{{ReportOutcome::kPublished, 2}, {ReportOutcome::kOtherMessageType, 2}}));
  const auto logs = app_.RunLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].serial_no, "s-1");
  EXPECT_EQ(logs[0].status, "DELIVERED");
  EXPECT_EQ(logs[0].desc, "");
  EXPECT_EQ(logs[0].unix_time, 1650554828842);
  EXPECT_EQ(logs[1].status, "COMPLETED");
  EXPECT_EQ(logs[1].desc, "done");
  // Another task id, or the same id of another product: nothing but a count and a debug line.
  EXPECT_EQ(metrics_->responsesUnmatched.Value(), unmatched + 2);
  // Three of the responses say DELIVERED, but one of them led to a run log, so the counter moves
  // by one.
  EXPECT_EQ(RunLogsPublished("m-out-test", "DELIVERED").Value(), delivered + 1);
  EXPECT_TRUE(app_.Events().empty());
  // The entry stays after COMPLETED: a final status does not remove it, so a late or repeated
  // response would still find its command.
  EXPECT_EQ(links_.Size(), 1u);
  bool debugLine = false;
  for (const auto& l : app_.Lines()) debugLine = debugLine || l == LogLine{"debug", "天翼云指令响应未匹配到指令,taskId:675"};
  EXPECT_TRUE(debugLine);
}

TEST_F(DeviceOutcomesTest, PresenceAndEventReportsBecomeEventsOfTheDevice) {
  OutcomeSettings s = AllOn();
  // The online id is left at its default, so the first two events show a default and a configured
  // name side by side.
  s.offlineEventId = "went-offline";
  s.deviceEventPrefix = "alarm-";
  auto outcomes = Make(s);
  // The first three messages become events, the second with its product id as a number. The fourth
  // names a device that is not in the table. The last two have an event type of 7 and none at all,
  // and neither maps to an event.
  const auto ended = Handle(*outcomes,
         {{{"timestamp", 1650554828842}, {"tenantId", "2000033629"}, {"protocol", "lwm2m"}, {"productId", "15114816"},
           {"messageType", "deviceOnlineOfflineReport"}, {"iccid", "undefined"}, {"eventType", 1}, {"deviceId", "c1"},
           {"ipv4Address", "10.16.3.21"}, {"imei", "862592051651472"}, {"accessFlag", 0}},
          {{"timestamp", 1650554828843}, {"productId", 777}, {"messageType", "deviceOnlineOfflineReport"},
           {"eventType", 0}, {"deviceId", "c1"}},
          {{"timestamp", 1650554828844}, {"productId", "15114816"}, {"messageType", "eventReport"}, {"eventType", 3},
           {"eventContent", {{"alarm", 1}, {"level", 2.5}}}, {"deviceSn", ""}, {"deviceId", "c2"}},
          // Not configured, or of no known kind: nothing.
          {{"productId", "15114816"}, {"messageType", "deviceOnlineOfflineReport"}, {"eventType", 1}, {"deviceId", "c3"}},
          {{"productId", "15114816"}, {"messageType", "deviceOnlineOfflineReport"}, {"eventType", 7}, {"deviceId", "c1"}},
          {{"productId", "15114816"}, {"messageType", "eventReport"}, {"deviceId", "c1"}}});
  EXPECT_EQ(ended, (std::map<ReportOutcome, int>{{ReportOutcome::kPublished, 3},
                                                 {ReportOutcome::kNoDevice, 1},
                                                 {ReportOutcome::kOtherMessageType, 2}}));
  const auto events = app_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "node1");
  EXPECT_EQ(events[0].event_id, "online");
  EXPECT_EQ(events[0].unix_time, 1650554828842);
  // Only the details of the connection are passed on, with their values untouched, even the word
  // undefined for iccid. Time, tenant, protocol and product are not repeated in data.
  EXPECT_EQ(events[0].data, json::parse(R"({"accessFlag":0,"iccid":"undefined","imei":"862592051651472","ipv4Address":"10.16.3.21"})"));
  // The same CTWing device id in another product is another device.
  EXPECT_EQ(events[1].id, "node9");
  EXPECT_EQ(events[1].event_id, "went-offline");
  // A report without such details gives an empty object and not null, so data keeps its type.
  EXPECT_EQ(events[1].data, json::object());
  EXPECT_EQ(events[2].id, "node2");
  EXPECT_EQ(events[2].event_id, "alarm-3");
  // For an event report, data is the eventContent as sent; the empty deviceSn beside it is not
  // added.
  EXPECT_EQ(events[2].data, json::parse(R"({"alarm":1,"level":2.5})"));
  EXPECT_TRUE(app_.RunLogs().empty());
}

TEST_F(DeviceOutcomesTest, ARefusedPublishIsTriedAgainUntilItsTimeIsUp) {
  auto outcomes = Make(AllOn());
  const json online = {{"productId", "15114816"}, {"messageType", "deviceOnlineOfflineReport"}, {"eventType", 1},
                       {"deviceId", "c2"}};
  const uint64_t failures = metrics_->deviceEventFailures.Value();
  json offline = online;
  offline["eventType"] = 0;
  // All three refusals fall on the online message, because the offline one is not tried before it
  // has gone through.
  app_.RefuseNext(3);
  // The message behind the refused one waits for it: the order holds.
  Handle(*outcomes, {online, offline});
  ASSERT_EQ(app_.Events().size(), 2u);
  // Three refused tries and one success for online, then one success for offline: 3 + 1 + 1 = 5.
  EXPECT_EQ(app_.Calls(), 5);
  EXPECT_EQ(app_.Events()[0].event_id, "online");
  EXPECT_EQ(app_.Events()[0].unix_time, 42);  // no time stamp: now
  EXPECT_EQ(app_.Events()[1].event_id, "offline");

  // Refused for longer than it may be tried: an error line and a count.
  DeviceOutcomes::Options o = Options(AllOn());
  // Short enough that the time runs out within the test, with pauses capped at 5 ms so that
  // several tries still fit in.
  o.retryFor = 30ms;
  o.backoffSteps.max = 5ms;
  DeviceOutcomes impatient(std::move(o));
  // More refusals than can be used up in 30 ms, so the message has to end by its time limit and
  // not by a success.
  app_.RefuseNext(1000000);
  EXPECT_EQ(Handle(impatient, {online}), (std::map<ReportOutcome, int>{{ReportOutcome::kPublishFailed, 1}}));
  // These are the two events from the first half; the abandoned one was not recorded.
  EXPECT_EQ(app_.Events().size(), 2u);
  // Counted once for the message given up, not once for each refused try.
  EXPECT_EQ(metrics_->deviceEventFailures.Value(), failures + 1);
  bool errorLine = false;
  for (const auto& l : app_.Lines()) {
    // The line names the device by its node, node2, and not by the CTWing id c2 from the message,
    // and it ends with the error the app returned.
    errorLine = errorLine || l == LogLine{"error", "发布设备事件失败,资产ID:node2,事件:online,err:refused for the test"};
  }
  EXPECT_TRUE(errorLine);
  app_.RefuseNext(0);
}

TEST_F(DeviceOutcomesTest, AtShutdownMessagesWaitingOrQueuedAreLeftToThePushService) {
  DeviceOutcomes::Options o = Options(AllOn());
  // With an hour to try, the time limit can't end a message while the test runs, so whatever ends
  // it comes from the shutdown.
  o.retryFor = 1h;
  auto outcomes = std::make_unique<DeviceOutcomes>(std::move(o));
  app_.RefuseNext(1000000);
  const json online = {{"productId", "15114816"}, {"messageType", "deviceOnlineOfflineReport"}, {"eventType", 1},
                       {"deviceId", "c2"}};
  // The first message is refused again and again, and the second waits behind it. Posted directly
  // and not through Handle, which would wait until both were done.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(place_->TryAcquire());
    outcomes->Post(OutcomeMessage{OutcomeKind::kPresence, online.dump(), app_, &reg_, metrics_,
                                  std::make_shared<Report>(nullptr, pulsar::MessageId{}, false, place_,
                                                           host::Drain::Ticket(), metrics_)});
  }
  // Three calls mean that the first message has been through at least two pauses, so the outcomes
  // are destroyed in the middle of retrying.
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return app_.Calls() >= 3; }, 10s));
  // Gone while the first waits for its next try and the second behind it:
  // a timer that fires later finds nobody, and every place comes back once
  // the timers are gone, nothing acknowledged.
  const auto before = metrics_->reports.Read();
  outcomes.reset();
  // Longer than the pauses of 1 and 2 ms, which gives a pending timer time to fire after its owner
  // is gone.
  std::this_thread::sleep_for(20ms);
  // Resetting it here is compatible with TearDown, where a second reset of the empty pointer does
  // nothing.
  runtime_.reset();
  EXPECT_EQ(limit_->InUse(), 0u);
  EXPECT_TRUE(app_.Events().empty());
  // Nothing may have been counted as published since the outcomes went away, which together with
  // the empty event list shows that no late try got through.
  EXPECT_EQ(metrics_->reports.Read().ended[static_cast<std::size_t>(ReportOutcome::kPublished)],
            before.ended[static_cast<std::size_t>(ReportOutcome::kPublished)]);
  app_.RefuseNext(0);
}

TEST_F(DeviceOutcomesTest, OnlyWhatIsSwitchedOnIsHandled) {
  OutcomeSettings s;
  s.runLogs = true;
  auto outcomes = Make(s);
  // The type has to match exactly, including letter case, and its switch has to be on. Data
  // reports belong to none of the three switches.
  EXPECT_EQ(outcomes->Wants("commandResponse"), OutcomeKind::kCommandResponse);
  EXPECT_FALSE(outcomes->Wants("deviceOnlineOfflineReport"));
  EXPECT_FALSE(outcomes->Wants("eventReport"));
  EXPECT_FALSE(outcomes->Wants("dataReport"));
  EXPECT_FALSE(outcomes->Wants("CommandResponse"));

  // The listener with it: a presence report is logged as ever and ends there.
  UplinkDeps deps;
  deps.registries = &reg_;
  deps.runScript = [](const Cancel&, const scriptConfig&, ScriptCallback done) { done(Error::Of("no script")); };
  // The unique pointer is empty after the move, so the test goes on through deps.outcomes, which
  // also keeps the object alive for the wait below.
  deps.outcomes = std::shared_ptr<DeviceOutcomes>(std::move(outcomes));
  auto handler = NewRecMsgHandler("", deps);
  const std::string presence = R"({"messageType":"deviceOnlineOfflineReport","eventType":1,"deviceId":"c1"})";
  pulsar::Message msg;
  msg.payload = presence;
  handler->OnMessage(Cancel::Root(), app_, std::move(msg));
  // Had the handler wrongly passed the report on, it could still be in progress; waiting first
  // makes the check for no events meaningful.
  deps.outcomes->WaitIdle();
  EXPECT_TRUE(app_.Events().empty());
  // Comparing the complete list shows that the report left its one debug line with the raw payload
  // and nothing else.
  EXPECT_EQ(app_.Lines(), (std::vector<LogLine>{{"debug", "接收天翼云设备上下线," + presence}}));
}

// Each switch takes its own type and no other.
TEST_F(DeviceOutcomesTest, EachSwitchTakesItsOwnType) {
  struct Case {
    // A pointer to member lets a table row name the switch it turns on, which s.*c.on applies to
    // the settings object.
    bool OutcomeSettings::*on;
    MessageType type;
    OutcomeKind kind;
  };
  const Case cases[] = {
      {&OutcomeSettings::runLogs, MessageType::kCommandResponse, OutcomeKind::kCommandResponse},
      {&OutcomeSettings::presenceEvents, MessageType::kDeviceOnlineOfflineReport, OutcomeKind::kPresence},
      {&OutcomeSettings::deviceEvents, MessageType::kEventReport, OutcomeKind::kDeviceEvent},
  };
  for (const Case& c : cases) {
    // Fresh settings for each row, so exactly one switch is on at a time.
    OutcomeSettings s;
    s.*c.on = true;
    auto outcomes = Make(s);
    // Three rows against six types make 18 checks, of which three expect a kind and the others
    // expect none. A new message type has to be added to this list by hand to be covered.
    for (MessageType t : {MessageType::kUnknown, MessageType::kDataReport, MessageType::kDataReportTupUnion,
                          MessageType::kEventReport, MessageType::kDeviceOnlineOfflineReport,
                          MessageType::kCommandResponse}) {
      // This uses the form of Wants that takes the parsed type; the test before this one goes
      // through the form that takes the type's name.
      const auto want = outcomes->Wants(t);
      if (t == c.type) {
        EXPECT_EQ(want, c.kind) << static_cast<int>(t);
      } else {
        EXPECT_FALSE(want) << static_cast<int>(c.type) << " takes " << static_cast<int>(t);
      }
    }
  }
}

}  // namespace
}  // namespace tarvex::ctwing::testing
