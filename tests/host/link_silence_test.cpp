// The driver manager going silent (connected, answering nothing), a real
// websocket server behind a relay: the link's read pings after half of the idle
// time-out and gives up after all of it (30 s and 60 s by default, 2 s here),
// shows the link down, dials again until the path answers and is served again.
#include <gtest/gtest.h>

#include <chrono>

#include "host/observe/host_metrics.hpp"
#include "host/link/link.hpp"
#include "link_fakes.hpp"
#include "support/silent_relay.hpp"

namespace tarvex::host {
namespace {

using namespace linktest;  // NOLINT
using Clock = std::chrono::steady_clock;

// Room for a loaded machine; far below the default time-out.
constexpr auto kSlack = 15s;

// Whether conn answers a start request (a connection the relay held while
// silent may reach the server only after its client has gone).
bool Serves(const std::shared_ptr<ServerConn>& conn, const std::string& id) {
  if (!conn || !conn->Send(R"({"requestId":")" + id + R"(","action":"start"})")) return false;
  auto answer = conn->Receive(5s).value_or("");
  return answer.rfind(R"({"requestId":")" + id + R"(","data":{"code":200)", 0) == 0;
}

TEST(LinkSilence, ASilentDriverManagerIsNoticedWithinTheIdleTimeOutAndTheLinkComesBack) {
  FakeManager manager;
  testing::SilentRelay relay("127.0.0.1", manager.port());
  std::string err;
  ASSERT_TRUE(relay.Start(&err)) << err;
  auto log = std::make_shared<LineSink>();
  auto a = MakeApp(relay.port(), CaptureLogger(log));
  FakeDriver driver;
  StartFlags flags;
  LinkOptions lo;
  lo.fetch = [] { return Result<std::string>(std::string("{}")); };
  lo.std_logger = CaptureLogger(log);
  lo.dial.idle_timeout = 2s;
  lo.dial.handshake_timeout = 2s;
  lo.retry_wait = 100ms;
  Link link(*a, driver, flags, lo);
  link.Begin();
  auto first = manager.Accept();
  ASSERT_TRUE(Serves(first, "a"));
  // A quiet but live peer answers the pings: several idle periods pass unharmed.
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(Serves(first, "b"));
  EXPECT_EQ(Metrics().linkConnected.Value(), 1);
  EXPECT_EQ(log->Count("读数据错误"), 0);

  relay.Silence();
  const auto silent_since = Clock::now();
  ASSERT_TRUE(Eventually([&] { return log->Count("读数据错误: websocket: ", spdlog::level::warn) == 1; }, 2s + kSlack));
  EXPECT_LT(Clock::now() - silent_since, 2s + kSlack);
  EXPECT_EQ(Metrics().linkConnected.Value(), 0);
  // Dials through the silent path fail on the handshake limit and are retried.
  ASSERT_TRUE(Eventually([&] { return log->Count("尝试重新连接WebSocket第 1 次失败") == 1; }, 2s + kSlack));

  relay.Resume();
  bool served = false;
  for (int i = 0; i < 10 && !served; ++i) served = Serves(manager.Accept(), "c" + std::to_string(i));
  EXPECT_TRUE(served) << "the link did not come back";
  EXPECT_EQ(Metrics().linkConnected.Value(), 1);
}

}  // namespace
}  // namespace tarvex::host
