// The push service going silent (connected, answering nothing): the emulator
// bound to 127.0.0.2 and advertising 127.0.0.1 on the same port, where a
// relay stands, so that the service URL and every looked-up broker go through
// it. A connection that hears nothing for the keep-alive interval (30 s by
// default, 2 s here) is closed and the consumer subscribes again once the path
// answers; nothing published meanwhile is lost.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <set>

#include "emulator_fixture.hpp"
#include "support/silent_relay.hpp"

namespace tarvex::pulsar {
namespace {

using namespace std::chrono_literals;
using testing::Messages;
using testing::ReceiveN;
using Clock = std::chrono::steady_clock;

// Room for a loaded machine; far below the default interval.
constexpr auto kSlack = 15s;

class PulsarSilence : public testing::PulsarEmulatorTest {
 public:
  void SetUp() override {
    port_ = tarvex::testing::FreePort();
    PulsarEmulatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_ = std::make_unique<tarvex::testing::SilentRelay>("127.0.0.2", port_,
                                                            tarvex::testing::SilentRelay::Options{.port = port_});
    std::string err;
    ASSERT_TRUE(relay_->Start(&err)) << err;
  }
  std::vector<std::string> ExtraArgs() const override {
    return {"--host", "127.0.0.2", "--tls-port", std::to_string(port_), "--advertised-host", "127.0.0.1"};
  }
  ClientOptions Through() {
    ClientOptions o = Options();
    o.service_url = "pulsar+ssl://127.0.0.1:" + std::to_string(port_);
    o.keepalive_interval = 2s;
    o.backoff.max = 500ms;
    o.logger = logger_;
    return o;
  }
  int Logged(const std::string& part) {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(part) != std::string::npos;
    return n;
  }

  int port_ = 0;
  std::unique_ptr<tarvex::testing::SilentRelay> relay_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::shared_ptr<spdlog::logger> logger_ = [this] {
    auto l = std::make_shared<spdlog::logger>("pulsar-silence", sink_);
    l->set_level(spdlog::level::debug);
    return l;
  }();
};

TEST_F(PulsarSilence, ASilentBrokerIsNoticedWithinTheKeepAliveIntervalAndNothingIsLost) {
  auto client = MakeClient(Through());
  auto c = client->Subscribe({"t/ns/quiet"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  Publish("t/ns/quiet", Messages("before", 0, 10));
  ASSERT_EQ(ReceiveN(**c, 10, 20s).size(), 10u);
  // A quiet but live broker answers the PINGs: several intervals pass unharmed.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(Logged("keep-alive"), 0);

  relay_->Silence();
  const auto silent_since = Clock::now();
  Publish("t/ns/quiet", Messages("during", 0, 10));  // the broker holds them
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return Logged("not even an answer to a keep-alive PING") > 0; },
                                         2s + kSlack));
  EXPECT_LT(Clock::now() - silent_since, 2s + kSlack);
  EXPECT_GT(relay_->open(), 0);  // the broker never closed: the client gave up by itself

  relay_->Resume();
  Publish("t/ns/quiet", Messages("after", 0, 10));
  auto got = ReceiveN(**c, 20, 30s);
  std::set<std::string> payloads;
  for (const auto& m : got) payloads.insert(m.payload);
  EXPECT_EQ(payloads.size(), 20u);
  EXPECT_TRUE(payloads.count("during0") && payloads.count("after9"));
  WaitAllAcked("t/ns/quiet", 30);
}

}  // namespace
}  // namespace tarvex::pulsar
