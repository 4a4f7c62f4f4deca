// RabbitMQ going silent (connected, answering nothing), against the real
// rabbitmq-server behind a relay: the connection is taken as lost once two
// heartbeats are missed (20 s with the default 10 s heartbeat, 4 s with the 2 s here), a
// publish on it fails within the round-trip limit instead of hanging, and once
// the path answers again the adapter is back and what it reports as sent arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "host/brokers/amqp.hpp"
#include "support/silent_relay.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room for a loaded machine; still below the default bounds.
constexpr auto kSlack = 15s;

class AmqpSilence : public ::testing::TestWithParam<bool> {};

TEST_P(AmqpSilence, ASilentBrokerIsNoticedWithinTwoHeartbeatsAndSendsFailMeanwhile) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  const bool confirm = GetParam();
  const std::string exchange = std::string("it.silence.") + (confirm ? "confirmed" : "plain");

  // The consumer reaches the broker directly: it sees what the sender's publishes did.
  auto consumer = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  ASSERT_TRUE(consumer.ok()) << consumer.error().message();
  std::mutex mu;
  std::set<std::string> seen;
  ASSERT_FALSE(consumer.value()->Message(exchange, "s.#", exchange + ".q", [&](const AmqpDelivery& d) {
    std::lock_guard<std::mutex> lk(mu);
    seen.insert(d.body);
  }));
  auto arrived = [&](const std::string& body) {
    return testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return seen.count(body) > 0; }, 30s);
  };

  testing::SilentRelay relay("127.0.0.1", ep->port);
  std::string err;
  ASSERT_TRUE(relay.Start(&err)) << err;
  AmqpOptions opts;
  opts.heartbeat = 2s;
  opts.rpc_timeout = 2s;
  opts.connect_timeout = 5s;
  opts.reconnect_min = 100ms;
  opts.reconnect_max = 500ms;
  opts.confirm = confirm;
  auto sender = NewAmqp("127.0.0.1", relay.port(), ep->user, ep->password, "/", opts);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_FALSE(sender.value()->Send(exchange, "s.1", "before"));
  EXPECT_TRUE(arrived("before"));

  relay.Silence();
  const auto silent_since = Clock::now();
  // A publish on the silent connection fails (the channel it opens, or its
  // confirm, is never answered) rather than waiting for good.
  EXPECT_TRUE(sender.value()->Send(exchange, "s.1", "during"));
  EXPECT_LT(Clock::now() - silent_since, 2s + kSlack);
  ASSERT_TRUE(testing::WaitUntil([&] { return sender.value()->IsClosed(); }, 4s + kSlack))
      << "the silent connection was not given up";
  EXPECT_LT(Clock::now() - silent_since, 4s + kSlack);

  // The path answers again: the adapter dials again and sends get through.
  relay.Resume();
  ASSERT_TRUE(testing::WaitUntil([&] { return !sender.value()->Send(exchange, "s.1", "after"); }, 30s));
  EXPECT_TRUE(arrived("after"));
  EXPECT_TRUE(arrived("before"));
  sender.value()->Close();
  consumer.value()->Close();
}

INSTANTIATE_TEST_SUITE_P(Confirms, AmqpSilence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithConfirms" : "WithoutConfirms"; });

}  // namespace
}  // namespace tarvex::host
