// The link task's dial schedule, the polling task, the start/poll race and the
// shutdown sequence.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "host/link/link.hpp"
#include "host/config/settings.hpp"
#include "link_fakes.hpp"

namespace tarvex::host {
namespace {

using namespace linktest;  // NOLINT

using ms = std::chrono::milliseconds;

TEST(LinkRedial, RetriesOnTheScheduleAndCountsAgainFromOneAfterALoss) {
  FakeManager manager;
  manager.SetMode(FakeManager::Mode::kReject);
  auto log = std::make_shared<LineSink>();
  auto std_log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  StartFlags flags;
  WaitRecorder waits;
  // After seven failed dials the driver manager starts accepting.
  waits.OnWait([&](size_t n) {
    if (n == 7) manager.SetMode(FakeManager::Mode::kAccept);
  });
  LinkOptions opts;
  opts.wait = std::ref(waits);
  opts.std_logger = CaptureLogger(std_log);
  opts.fetch = [] { return Result<std::string>(std::string("[]")); };
  Link link(*a, driver, flags, opts);
  link.Begin();

  auto first = manager.Accept();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Eventually([&] { return flags.wsConnected.load(); }));
  EXPECT_EQ(waits.waits(), (std::vector<ms>{10s, 10s, 10s, 10s, 10s, 60s, 60s}));
  auto lines = std_log->lines();
  ASSERT_EQ(lines.size(), 8u);
  // The outage's end has its line after the failures'.
  EXPECT_EQ(lines[7].level, spdlog::level::info);
  EXPECT_EQ(lines[7].text, "重新连接WebSocket成功, 此前失败 7 次");
  lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, spdlog::level::err);
    EXPECT_EQ(lines[i].text.rfind("尝试重新连接WebSocket第 " + std::to_string(i + 1) + " 次失败,websocket: bad handshake", 0),
              0u)
        << lines[i].text;
  }

  // Lose the link while dials fail again: the count and the waits restart.
  std_log->Clear();
  waits.OnWait([&](size_t n) {
    if (n == 9) manager.SetMode(FakeManager::Mode::kAccept);
  });
  manager.SetMode(FakeManager::Mode::kReject);
  first->Drop();
  auto second = manager.Accept();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(waits.waits(), (std::vector<ms>{10s, 10s, 10s, 10s, 10s, 60s, 60s, 10s, 10s}));
  EXPECT_TRUE(Eventually([&] { return std_log->lines().size() == 3; }));
  lines = std_log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].text.find("第 1 次失败"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("第 2 次失败"), std::string::npos) << lines[1].text;
  EXPECT_EQ(lines[2].text, "重新连接WebSocket成功, 此前失败 2 次");
  // The lost read is reported on the application logger.
  EXPECT_EQ(log->Count("读数据错误: ", spdlog::level::warn), 1);
}

TEST(LinkRedial, DefaultsAreExact) {
  LinkOptions link;
  EXPECT_EQ(link.retry_wait, 10s);
  EXPECT_EQ(link.retry_wait_long, 60s);
  EXPECT_EQ(link.short_retries, 5);
  EXPECT_EQ(link.dial.handshake_timeout, 45s);
  EXPECT_EQ(link.dial.idle_timeout, 60s);
  PollOptions poll;
  EXPECT_EQ(poll.connect_wait, 10s);
  EXPECT_EQ(poll.retry_wait, 60s);
}

class ConfigPollerTest : public ::testing::Test {
 protected:
  std::shared_ptr<LineSink> log_ = std::make_shared<LineSink>();
  std::unique_ptr<app> a_ = MakeApp(1, CaptureLogger(log_));
  FakeDriver driver_;
  StartFlags flags_;
  WaitRecorder waits_;

  std::unique_ptr<ConfigPoller> Poller(ScriptedFetch& fetch) {
    PollOptions opts;
    opts.wait = std::ref(waits_);
    opts.fetch = std::ref(fetch);
    return std::make_unique<ConfigPoller>(*a_, driver_, flags_, opts);
  }
};

TEST_F(ConfigPollerTest, EmptyThreeTimesThenOneAutomaticStart) {
  ScriptedFetch fetch({std::string("[]"), std::string("[]"), std::string("[]"), std::string(R"({"models":[]})")});
  // The link comes up while the poller waits for it.
  waits_.OnWait([&](size_t n) {
    if (n == 2) flags_.wsConnected = true;
  });
  auto poller = Poller(fetch);
  poller->Begin();
  ASSERT_TRUE(Eventually([&] { return poller->finished(); }));
  EXPECT_EQ(waits_.waits(), (std::vector<ms>{10s, 10s, 60s, 60s, 60s}));
  EXPECT_EQ(log_->Count("查询配置为空", spdlog::level::warn), 3);
  EXPECT_EQ(driver_.calls(), (std::vector<std::pair<std::string, std::string>>{{"start", R"({"models":[]})"}}));
  EXPECT_EQ(fetch.calls(), 4u);
}

TEST_F(ConfigPollerTest, FetchErrorsAreRetriedAndAFailedStartIsNot) {
  flags_.wsConnected = true;
  driver_.start_error = Error::Of("脚本服务不可用");
  ScriptedFetch fetch({Error::Of("timeout"), std::string("{}")});
  auto poller = Poller(fetch);
  poller->Begin();
  ASSERT_TRUE(Eventually([&] { return poller->finished(); }));
  EXPECT_EQ(log_->Count("查询配置错误, timeout", spdlog::level::err), 1);
  EXPECT_EQ(log_->Count("驱动启动错误, 脚本服务不可用", spdlog::level::warn), 1);
  EXPECT_EQ(waits_.waits(), (std::vector<ms>{60s}));
  EXPECT_EQ(driver_.Count("start"), 1);
  EXPECT_EQ(fetch.calls(), 2u);
}

TEST_F(ConfigPollerTest, EndsWithoutStartingOnceARequestTookCharge) {
  flags_.wsConnected = true;
  flags_.reloadFlag = true;
  for (const char* config : {"[]", "{}"}) {
    ScriptedFetch fetch({std::string(config)});
    auto poller = Poller(fetch);
    poller->Begin();
    ASSERT_TRUE(Eventually([&] { return poller->finished(); }));
    EXPECT_EQ(fetch.calls(), 1u);
  }
  EXPECT_TRUE(driver_.calls().empty());
  EXPECT_EQ(log_->Count("查询配置为空"), 0);
}

// A start request with no configuration on the platform: the driver gets "[]"
// from the request, and the polling task never starts it.
TEST(StartPollConcurrency, StartRequestWithEmptyConfigurationKeepsThePollerFromStarting) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  StartFlags flags;
  ScriptedFetch fetch({std::string("[]")});
  WaitRecorder poll_waits;
  std::atomic<bool> answered{false};
  // The poller keeps finding "[]" until the request has been answered.
  poll_waits.OnWait([&](size_t) {
    while (!answered.load()) std::this_thread::sleep_for(1ms);
  });
  LinkOptions lo;
  lo.fetch = std::ref(fetch);
  lo.std_logger = CaptureLogger(log);
  PollOptions po;
  po.fetch = std::ref(fetch);
  po.wait = std::ref(poll_waits);
  Link link(*a, driver, flags, lo);
  ConfigPoller poller(*a, driver, flags, po);
  link.Begin();
  poller.Begin();
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(R"({"requestId":"s","action":"start"})"));
  EXPECT_EQ(conn->Receive().value_or(""), R"({"requestId":"s","data":{"code":200,"result":{"message":"驱动启动成功"}}})");
  answered = true;
  ASSERT_TRUE(Eventually([&] { return poller.finished(); }));
  EXPECT_EQ(driver.calls(), (std::vector<std::pair<std::string, std::string>>{{"start", "[]"}}));
}

// A start request racing the automatic start: the driver's Start never runs
// twice at once, and the automatic start either comes first or not at all.
TEST(StartPollConcurrency, StartRequestAndAutomaticStartNeverOverlap) {
  FakeManager manager;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto log = std::make_shared<LineSink>();
    auto a = MakeApp(manager.port(), CaptureLogger(log));
    FakeDriver driver;
    driver.start_delay = 20ms;
    StartFlags flags;
    ScriptedFetch fetch({std::string(R"({"cfg":1})")});
    LinkOptions lo;
    lo.fetch = std::ref(fetch);
    lo.std_logger = CaptureLogger(log);
    PollOptions po;
    po.fetch = std::ref(fetch);
    po.wait = [](ms) { return 1ms; };
    {
      Link link(*a, driver, flags, lo);
      ConfigPoller poller(*a, driver, flags, po);
      poller.Begin();
      link.Begin();
      auto conn = manager.Accept();
      ASSERT_NE(conn, nullptr);
      ASSERT_TRUE(conn->Send(R"({"requestId":"s","action":"start"})"));
      EXPECT_NE(conn->Receive().value_or("").find("驱动启动成功"), std::string::npos);
      ASSERT_TRUE(Eventually([&] { return poller.finished(); }));
    }
    EXPECT_EQ(driver.max_starts_active.load(), 1);
    int starts = driver.Count("start");
    EXPECT_TRUE(starts == 1 || starts == 2) << starts;
  }
}

// Requests are handled one after the other: a slow operation holds back the next.
TEST(LinkReadLoopConcurrency, RequestsAreServedStrictlyInOrder) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  driver.start_delay = 30ms;
  StartFlags flags;
  LinkOptions lo;
  lo.fetch = [] { return Result<std::string>(std::string("{}")); };
  lo.std_logger = CaptureLogger(log);
  Link link(*a, driver, flags, lo);
  link.Begin();
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn->Send(R"({"requestId":")" + std::to_string(i) + R"(","action":"start"})"));
  }
  for (int i = 0; i < 5; ++i) {
    auto answer = conn->Receive().value_or("");
    EXPECT_EQ(answer.rfind(R"({"requestId":")" + std::to_string(i) + "\"", 0), 0u) << answer;
  }
  EXPECT_EQ(driver.max_starts_active.load(), 1);
}

// A driver manager whose host vanished without closing: the read's idle
// time-out notices it, the link redials at once and is served again. A live
// peer answers the pings, and a slow request is not cut off by the time-out.
TEST(LinkIdle, SilentPeerIsNoticedAndRedialedWhileALivePeerStays) {
  FakeManager manager;
  manager.SetMode(FakeManager::Mode::kDeaf);
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  driver.start_delay = 1500ms;  // longer than the idle time-out
  StartFlags flags;
  WaitRecorder waits;
  LinkOptions lo;
  lo.wait = std::ref(waits);
  lo.fetch = [] { return Result<std::string>(std::string("{}")); };
  lo.std_logger = CaptureLogger(log);
  lo.dial.idle_timeout = 500ms;
  Link link(*a, driver, flags, lo);
  link.Begin();

  auto deaf = manager.Accept();
  ASSERT_NE(deaf, nullptr);
  manager.SetMode(FakeManager::Mode::kAccept);
  auto live = manager.Accept();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(log->Count("读数据错误: websocket: ", spdlog::level::warn), 1);
  EXPECT_TRUE(waits.waits().empty()) << "a lost link is redialed at once";

  // Several idle periods pass on the live link (the peer answers the pings).
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(live->Send(R"({"requestId":"s","action":"start"})"));
  auto answer = live->Receive().value_or("");
  EXPECT_EQ(answer.rfind(R"({"requestId":"s","data":{"code":200)", 0), 0u) << answer;
  EXPECT_EQ(manager.connections(), 2);
  EXPECT_EQ(log->Count("读数据错误"), 1);
}

// A request nested far deeper than any document read is refused by its decoder
// like any malformed request (the read loop ends and the link is dialed again)
// instead of overflowing the stack of the thread that walks it.
TEST(LinkReadLoop, DeeplyNestedRequestIsAnOrdinaryDecodeError) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  StartFlags flags;
  LinkOptions lo;
  lo.std_logger = CaptureLogger(log);
  Link link(*a, driver, flags, lo);
  link.Begin();
  auto first = manager.Accept();
  ASSERT_NE(first, nullptr);
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(5000, '}');
  ASSERT_TRUE(first->Send(R"({"requestId":"d","action":"run","data":{"nodeId":"n","command":)" + deep + "}}"));
  auto second = manager.Accept();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(log->Count("读数据错误: json: exceeded max depth", spdlog::level::warn), 1);
  EXPECT_EQ(driver.Count("run"), 0);
}

// ---- stopping the session ---------------------------------------------------------

// Stopping ends the session at once, also in the middle of a long wait to dial
// again: the destructor waits for the session, not for the wait.
TEST(LinkStop, EndsDuringAWaitToDialAgain) {
  FakeManager manager;
  manager.SetMode(FakeManager::Mode::kReject);
  auto std_log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(std_log));
  FakeDriver driver;
  StartFlags flags;
  LinkOptions opts;
  opts.std_logger = CaptureLogger(std_log);
  opts.retry_wait = 600s;  // taken as it is
  auto link = std::make_unique<Link>(*a, driver, flags, opts);
  link->Begin();
  ASSERT_TRUE(Eventually([&] { return std_log->Count("第 1 次失败") == 1; }));
  const auto begun = std::chrono::steady_clock::now();
  link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 300s);  // not the wait's 600 s
  EXPECT_EQ(manager.handshakes(), 1);
}

// The link is destroyed only after a driver operation it started has
// returned, so nothing the operation uses is torn down under it.
TEST(LinkStopConcurrency, DestroyingTheLinkWaitsForTheDriverOperationUnderWay) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  driver.start_delay = 300ms;
  StartFlags flags;
  LinkOptions lo;
  lo.fetch = [] { return Result<std::string>(std::string("{}")); };
  lo.std_logger = CaptureLogger(log);
  auto link = std::make_unique<Link>(*a, driver, flags, lo);
  link->Begin();
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(R"({"requestId":"s","action":"start"})"));
  ASSERT_TRUE(Eventually([&] { return driver.starts_active.load() == 1; }));
  link.reset();
  EXPECT_EQ(driver.starts_active.load(), 0);
  EXPECT_EQ(driver.Count("start"), 1);
  EXPECT_TRUE(conn->WaitClosed());
}

// ---- signals ------------------------------------------------------------------

// SIGHUP does what a reload request does (flag, fetch, Reload, under the same
// lock), writes one line and the run goes on; SIGTERM then ends it with 0, also
// when the driver's Stop fails.
TEST(FrameworkSignalsConcurrency, SighupReloadsAndSigtermEndsTheRun) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  driver.stop_error = Error::Of("stop failed");
  ScriptedFetch fetch({std::string(R"({"cfg":1})"), Error::Of("连接被拒绝"), std::string(R"({"cfg":3})")});
  FrameworkOptions opts;
  opts.link.std_logger = CaptureLogger(log);
  opts.link.fetch = std::ref(fetch);
  opts.poll.fetch = [] { return Result<std::string>(std::string("[]")); };
  opts.drain_limit = 1s;
  Framework fw(*a, driver, opts);
  int status = -1;
  std::thread runner([&] { status = fw.Run(); });
  // The link dials after the signals are caught.
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);

  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(Eventually([&] { return log->Count("收到SIGHUP, ") == 1; }));
  EXPECT_EQ(log->Count("收到SIGHUP, 驱动重启成功", spdlog::level::info), 1);
  EXPECT_EQ(driver.calls(), (std::vector<std::pair<std::string, std::string>>{{"reload", R"({"cfg":1})"}}));
  EXPECT_TRUE(fw.flags().reloadFlag.load());
  // A failed fetch is a line too, and the driver is left as it was.
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(Eventually([&] { return log->Count("收到SIGHUP, ") == 2; }));
  EXPECT_EQ(log->Count("收到SIGHUP, 重新加载配置失败, 查询配置错误,连接被拒绝", spdlog::level::warn), 1);
  EXPECT_EQ(driver.Count("reload"), 1);

  ::kill(::getpid(), SIGTERM);
  runner.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fetch.calls(), 2u);
  EXPECT_EQ(driver.Count("stop"), 1);
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(log->Count("驱动停止, stop failed", spdlog::level::warn), 1);
  EXPECT_EQ(log->Count("关闭服务, terminated", spdlog::level::debug), 1);
}

// ---- shutdown ------------------------------------------------------------------


TEST(ShutdownConcurrency, DrainsInFlightWorkThenStopsAndCloses) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  driver.stop_error = Error::Of("停止失败");
  FrameworkOptions opts;
  opts.link.std_logger = CaptureLogger(log);
  opts.link.fetch = opts.poll.fetch = [] { return Result<std::string>(std::string("[]")); };
  opts.poll.wait = [](ms) { return 20ms; };
  opts.drain_limit = 20s;
  Framework fw(*a, driver, opts);
  fw.Begin();
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);

  // The driver's uplink: one report in flight and an intake to stop.
  std::atomic<bool> intake_stopped{false};
  CancelRegistration reg(a->drain.Stopping(), [&] { intake_stopped = true; });
  auto ticket = a->drain.Enter();
  ASSERT_TRUE(ticket);

  std::thread shutdown([&] { fw.Shutdown("terminated"); });
  ASSERT_TRUE(Eventually([&] { return intake_stopped.load(); }));
  EXPECT_FALSE(a->drain.Enter());  // no new work is taken
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(driver.Count("stop"), 0);  // still waiting for the report
  ticket.Release();
  shutdown.join();

  EXPECT_EQ(driver.Count("stop"), 1);
  EXPECT_TRUE(a->stopped.cancelled());
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_FALSE(conn->closed_by_frame());  // no closing handshake
  std::vector<std::string> order;
  for (auto& l : log->lines()) {
    if (l.text.rfind("驱动停止", 0) == 0 || l.text.rfind("关闭服务", 0) == 0) {
      order.push_back(l.text);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"驱动停止, 停止失败", "关闭服务, terminated"}));
  EXPECT_EQ(log->Count("驱动停止, 停止失败", spdlog::level::warn), 1);
}

TEST(ShutdownConcurrency, GivesUpWaitingAfterTheDrainLimit) {
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(1, CaptureLogger(log));
  FakeDriver driver;
  FrameworkOptions opts;
  opts.link.std_logger = CaptureLogger(log);
  opts.link.wait = opts.poll.wait = [](ms) { return 1ms; };
  opts.drain_limit = 100ms;
  Framework fw(*a, driver, opts);
  fw.Begin();
  auto stuck = a->drain.Enter();
  fw.Shutdown("interrupt");
  EXPECT_EQ(driver.Count("stop"), 1);
  // Unfinished reports were never acknowledged: delivered again, not lost.
  EXPECT_EQ(log->Count("仍有 1 项任务未完成, 其中未完成的上报数据未确认, 推送服务将重新投递", spdlog::level::warn), 1);
  EXPECT_EQ(log->Count("关闭服务, interrupt", spdlog::level::debug), 1);
}

TEST(ShutdownConcurrency, DrainLimitComesFromTheConfiguration) {
  ConfigStore config([](const std::string& name) -> std::optional<std::string> {
    if (name == "SHUTDOWN.DRAINSECONDS") return "0";
    return std::nullopt;
  });
  DeclareSettings(config);
  SettingsReader reader(config);
  const Settings settings = ReadSettings(reader);
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(1, CaptureLogger(log));
  FakeDriver driver;
  FrameworkOptions opts;
  opts.drain_limit = settings.drain;
  opts.link.std_logger = CaptureLogger(log);
  opts.link.wait = opts.poll.wait = [](ms) { return 1ms; };
  Framework fw(*a, driver, opts);
  fw.Begin();
  auto stuck = a->drain.Enter();
  fw.Shutdown("terminated");  // returns at once with 0 s
  EXPECT_EQ(log->Count("仍有 1 项任务未完成"), 1);
}

TEST(DrainTest, TicketsAreCountedAndRefusedAfterTheStart) {
  Drain d;
  {
    auto t1 = d.Enter();
    auto t2 = d.Enter();
    EXPECT_EQ(d.in_flight(), 2u);
    Drain::Ticket moved = std::move(t1);
    EXPECT_FALSE(t1);  // NOLINT: moved-from is empty by contract
    EXPECT_EQ(d.in_flight(), 2u);
  }
  EXPECT_EQ(d.in_flight(), 0u);
  EXPECT_TRUE(d.Run(0ms));
  EXPECT_TRUE(d.draining());
  EXPECT_FALSE(d.Enter());
  EXPECT_EQ(d.in_flight(), 0u);
}

// ---- process exit ------------------------------------------------------------------

}  // namespace
}  // namespace tarvex::host
