// The framework's metrics as the link task keeps them: the link gauge follows
// the connection, configuration loads count by trigger and outcome, and the
// last one's outcome and time are kept.
#include "host/observe/host_metrics.hpp"

#include <gtest/gtest.h>

#include "host/link/link.hpp"
#include "link_fakes.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace linktest;  // NOLINT

uint64_t Loads(const std::string& trigger, const std::string& outcome) {
  return Metrics().configLoads.With({trigger, outcome}).Value();
}

TEST(HostMetrics, LinkGaugeFollowsTheConnectionAndLoadsAreCounted) {
  FakeManager manager;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(manager.port(), CaptureLogger(log));
  FakeDriver driver;
  StartFlags flags;
  ScriptedFetch fetch{{Error::Of("连接被拒绝"), std::string("[]")}};
  LinkOptions opts;
  opts.fetch = [&] { return fetch(); };
  opts.wait = [](std::chrono::milliseconds) { return 1ms; };
  opts.std_logger = CaptureLogger(log);
  auto link = std::make_unique<Link>(*a, driver, flags, opts);
  link->Begin();
  auto conn = manager.Accept();
  ASSERT_NE(conn, nullptr);
  auto& connected = Metrics().linkConnected;
  EXPECT_TRUE(testing::WaitUntil([&] { return connected.Value() == 1; }, 30s));

  auto ask = [&](const std::string& action) {
    EXPECT_TRUE(conn->Send(R"({"requestId":"1","action":")" + action + R"("})"));
    EXPECT_TRUE(conn->Receive().has_value());
  };
  auto& success = Metrics().lastLoadSuccess;
  auto& when = Metrics().lastLoadTimestamp;
  ask("start");  // the fetch fails
  EXPECT_EQ(success.Value(), 0);
  const int64_t before = when.Value();
  EXPECT_GT(before, 1700000000) << "Unix seconds";
  ask("start");
  EXPECT_EQ(success.Value(), 1);
  EXPECT_TRUE(ConfigurationLoaded());
  driver.reload_error = Error::Of("配置错误");
  ask("reload");
  // The failed reload is the last load; the configuration loaded before stays.
  EXPECT_EQ(success.Value(), 0);
  EXPECT_GE(when.Value(), before);
  EXPECT_TRUE(ConfigurationLoaded());
  EXPECT_EQ(Loads("start", "fetch_failed"), 1u);
  EXPECT_EQ(Loads("start", "ok"), 1u);
  EXPECT_EQ(Loads("reload", "failed"), 1u);
  EXPECT_EQ(Loads("reload", "ok"), 0u);

  // A malformed request ends the read loop: down until the link has dialled again.
  ASSERT_TRUE(conn->Send("not json"));
  ASSERT_TRUE(conn->WaitClosed());
  auto again = manager.Accept();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(testing::WaitUntil([&] { return connected.Value() == 1; }, 30s));
  link.reset();
  EXPECT_EQ(connected.Value(), 0);
}

}  // namespace
}  // namespace tarvex::host
