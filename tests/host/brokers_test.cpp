// The broker adapters against the real mosquitto and rabbitmq-server that scripts/test starts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host/brokers/amqp.hpp"
#include "host/brokers/mqtt.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;

// A subscriber and a publisher on the test broker.
struct SubPub {
  Result<std::unique_ptr<Mqtt>> sub = Error::Of("not connected");
  Result<std::unique_ptr<Mqtt>> pub = Error::Of("not connected");
};
SubPub Connect(int port) { return {NewMqtt("127.0.0.1", port, "admin", "x"), NewMqtt("127.0.0.1", port, "admin", "x")}; }

TEST(MqttBroker, PublishAndReceive) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  auto [sub, pub] = Connect(*port);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE(pub.ok()) << pub.error().message();

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_FALSE(sub.value()->Message("it/mqtt/+", [&](host::Mqtt&, const host::MqttMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(m.topic, m.payload);
  }));
  ASSERT_FALSE(pub.value()->Send("it/mqtt/a", "{\"v\":1}"));
  ASSERT_FALSE(pub.value()->Send("other/topic", "ignored"));
  ASSERT_TRUE(testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return !got.empty(); }, 10s));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "it/mqtt/a");
  EXPECT_EQ(got[0].second, "{\"v\":1}");
}

TEST(MqttBroker, UnreachableBrokerFailsNamingTheAddress) {
  const int port = testing::FreePort();
  auto res = NewMqtt("127.0.0.1", port, "admin", "x");
  ASSERT_FALSE(res.ok());
  const std::string head = "消息队列连接错误,tcp://127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(res.error().message().rfind(head, 0), 0u) << res.error().message();
}

TEST(MqttBroker, SendAfterCloseFails) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  auto c = NewMqtt("127.0.0.1", *port, "admin", "x");
  ASSERT_TRUE(c.ok());
  c.value()->Close();
  EXPECT_TRUE(c.value()->Send("it/closed", "x"));
}

// QoS 1 publishes from several threads at once, none waited for: each one's
// done runs once, after its PUBACK, and every message arrives.
TEST(MqttBrokerConcurrency, Qos1PublishesCompleteOnceAndAllArrive) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  auto [sub, pub] = Connect(*port);
  ASSERT_TRUE(sub.ok() && pub.ok()) << sub.error().message() << pub.error().message();
  const std::string topic = "it/qos1/" + std::to_string(::getpid());
  std::mutex mu;
  std::set<std::string> got;
  ASSERT_FALSE(sub.value()->Message(topic, [&](host::Mqtt&, const host::MqttMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    got.insert(m.payload);
  }));

  constexpr int kThreads = 4, kPerThread = 1500;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        pub.value()->SendAsync(topic, std::to_string(t * kPerThread + i), 1, [&](Error err) {
          if (err) ++failed;
          ++done;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load() >= kThreads * kPerThread; }, 60s));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return got.size() == kThreads * kPerThread; },
                                 60s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), kThreads * kPerThread);
}

std::string Rabbitmqctl(const std::string& args) {
  const char* node = std::getenv("TARVEX_TEST_RABBIT_NODE");
  std::string cmd = std::string("rabbitmqctl -q -n '") + (node ? node : "") + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(AmqpBroker, WrongCredentialsFail) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  auto res = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password + "x", "/");
  ASSERT_FALSE(res.ok());
  const std::string head = "创建Amqp连接错误,amqp://127.0.0.1:" + std::to_string(ep->port) + ": ";
  EXPECT_EQ(res.error().message().rfind(head, 0), 0u) << res.error().message();
  EXPECT_EQ(res.error().message().find(ep->password), std::string::npos) << res.error().message();
}

TEST(AmqpBroker, MissingExchangeIsReported) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  auto c = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  ASSERT_TRUE(c.ok()) << c.error().message();
  Error err = c.value()->Send("no-such-exchange", "k", "x");
  EXPECT_TRUE(err);
  // The connection stays usable after the broker closed that channel.
  ASSERT_FALSE(c.value()->Message("it.ok", "#", "it-ok-q", [](const AmqpDelivery&) {}));
  EXPECT_FALSE(c.value()->Send("it.ok", "k", "x"));
}

TEST(AmqpBrokerConcurrency, ManySendsFromManyThreadsAllArrive) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  auto consumer = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  auto sender = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  ASSERT_TRUE(consumer.ok()) << consumer.error().message();
  ASSERT_TRUE(sender.ok()) << sender.error().message();

  std::mutex mu;
  std::set<std::string> seen;
  std::atomic<int> wrong_type{0};
  ASSERT_FALSE(consumer.value()->Message("it.stress", "stress.#", "it-stress-q", [&](const AmqpDelivery& d) {
    if (d.content_type != "text/plain") ++wrong_type;
    std::lock_guard<std::mutex> lk(mu);
    seen.insert(d.body);
  }));

  constexpr int kThreads = 8, kPerThread = 2500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (sender.value()->Send("it.stress", "stress." + std::to_string(t), std::to_string(t * kPerThread + i))) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return seen.size() == kThreads * kPerThread; },
                                 120s));
  EXPECT_EQ(wrong_type.load(), 0);
  // The sender leaves no channel open. Other tests use the broker at the same
  // time, so only channels of the sender's own connection count.
  const std::string port = std::to_string(sender.value()->LocalPort());
  std::string sender_pid;
  std::istringstream conns(Rabbitmqctl("list_connections --no-table-headers pid peer_port"));
  for (std::string pid, peer; conns >> pid >> peer;) {
    if (peer == port) sender_pid = pid;
  }
  ASSERT_FALSE(sender_pid.empty()) << "sender connection not listed";
  std::istringstream chans(Rabbitmqctl("list_channels --no-table-headers connection"));
  int open = 0;
  for (std::string conn; chans >> conn;) open += conn == sender_pid;
  EXPECT_EQ(open, 0);
}

// The broker's process id of the connection whose client port is port, or "".
std::string ConnectionPid(int port) {
  std::istringstream conns(Rabbitmqctl("list_connections --no-table-headers pid peer_port"));
  for (std::string pid, peer; conns >> pid >> peer;) {
    if (peer == std::to_string(port)) return pid;
  }
  return "";
}

TEST(AmqpBroker, DroppedConnectionComesBackAndCloseIsSilent) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  if (!std::getenv("TARVEX_TEST_RABBIT_NODE")) GTEST_SKIP() << "no rabbitmqctl node";
  AmqpOptions opts;
  opts.reconnect_min = 100ms;
  auto c = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/", opts);
  ASSERT_TRUE(c.ok());
  const int first_port = c.value()->LocalPort();
  // Only this test's connection: other tests use the same broker at the same time.
  const std::string pid = ConnectionPid(first_port);
  ASSERT_FALSE(pid.empty()) << "connection not listed";
  Rabbitmqctl("close_connection '" + pid + "' test-drop");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const int port = c.value()->LocalPort();
        return !c.value()->IsClosed() && port != 0 && port != first_port;
      },
      60s));
  EXPECT_FALSE(c.value()->Send("amq.topic", "k", "x"));
  ::testing::internal::CaptureStderr();
  c.value()->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(c.value()->IsClosed());
  EXPECT_TRUE(c.value()->Send("amq.topic", "k", "x"));
}

// The broker closes the sending connection in the middle of a burst from many
// threads: no send waits for good, every send that reported success arrives,
// and once the adapter has dialed again every send succeeds and arrives. With
// confirms, success means the broker confirmed it.
class AmqpReconnectConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(AmqpReconnectConcurrency, ConnectionClosedMidBurstComesBackAndEverySendAfterArrives) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  if (!std::getenv("TARVEX_TEST_RABBIT_NODE")) GTEST_SKIP() << "no rabbitmqctl node";
  auto consumer = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  AmqpOptions opts;
  opts.reconnect_min = 100ms;
  opts.confirm = GetParam();
  auto sender = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/", opts);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message();
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  // Each instance has its own exchange and queue: ctest runs them side by side, and
  // two consumers of one queue would each see only part of the messages.
  const std::string exchange = std::string("it.burst.") + (GetParam() ? "confirmed" : "plain");
  std::mutex mu;
  std::set<std::string> seen;
  ASSERT_FALSE(consumer.value()->Message(exchange, "burst.#", exchange + ".q", [&](const AmqpDelivery& d) {
    std::lock_guard<std::mutex> lk(mu);
    seen.insert(d.body);
  }));

  // The threads send until 1,000 sends have started after the reconnect.
  constexpr int kThreads = 8, kAfter = 1000;
  std::atomic<int> started{0};
  std::atomic<int> after_reconnect{-1};  // sends numbered from here on must succeed
  std::vector<std::vector<std::pair<int, bool>>> results(kThreads);  // (send number, ok)
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        const int from = after_reconnect.load();
        const int n = started++;
        if (from >= 0 && n >= from + kAfter) break;
        const bool ok = !sender.value()->Send(exchange, "burst." + std::to_string(t), std::to_string(n));
        results[t].emplace_back(n, ok);
      }
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load() >= 500; }, 120s));
  const int first_port = sender.value()->LocalPort();
  const std::string pid = ConnectionPid(first_port);
  ASSERT_FALSE(pid.empty()) << "sender connection not listed";
  Rabbitmqctl("close_connection '" + pid + "' test-mid-burst");
  const bool back = testing::WaitUntil(
      [&] {
        const int port = sender.value()->LocalPort();
        return !sender.value()->IsClosed() && port != 0 && port != first_port;
      },
      60s);
  after_reconnect = started.load();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(back) << "the sender did not connect again";

  std::set<std::string> sent;
  int failed = 0;
  for (const auto& per_thread : results) {
    for (auto [n, ok] : per_thread) {
      if (ok) {
        sent.insert(std::to_string(n));
      } else {
        ++failed;
        EXPECT_LT(n, after_reconnect.load()) << "send " << n << " failed after the reconnect";
      }
    }
  }
  EXPECT_GT(sent.size(), 0u);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return std::includes(seen.begin(), seen.end(), sent.begin(), sent.end());
      },
      120s))
      << failed << " sends failed around the close; the reconnect was seen at send " << after_reconnect.load()
      << "; missing: " << [&] {
           std::lock_guard<std::mutex> lk(mu);
           std::string missing;
           int listed = 0;
           for (const auto& n : sent) {
             if (!seen.count(n) && listed++ < 20) missing += n + " ";
           }
           return missing + "(" + std::to_string(seen.size()) + " seen of " + std::to_string(sent.size()) + ")";
         }();
}

INSTANTIATE_TEST_SUITE_P(Publishes, AmqpReconnectConcurrency, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Confirmed" : "Plain"; });

// A broker under a resource alarm blocks publishing: the adapter logs it,
// refuses sends at once instead of waiting, and takes them again once the
// alarm is over. The alarm stops every publisher of the broker, so this runs
// only when asked for (TARVEX_TEST_BROKER_ALARMS=1) on a broker of its own.
TEST(AmqpBroker, BlockedPublishingIsRefusedAtOnceUntilUnblocked) {
  auto ep = testing::Amqp();
  if (!ep) GTEST_SKIP() << "no test broker";
  if (!std::getenv("TARVEX_TEST_RABBIT_NODE") || !std::getenv("TARVEX_TEST_BROKER_ALARMS")) {
    GTEST_SKIP() << "broker alarms not asked for";
  }
  auto c = NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.value()->Send("amq.topic", "k", "before"));
  Rabbitmqctl("set_vm_memory_high_watermark absolute 1");
  // The broker says so when the connection next publishes; that send may run
  // into the round-trip time-out and cost the connection, which comes back.
  Error refused;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        refused = c.value()->Send("amq.topic", "k", "during");
        return refused && refused.message().find("RabbitMQ暂停接收发布") != std::string::npos;
      },
      120s, 500ms));
  Rabbitmqctl("set_vm_memory_high_watermark 0.4");
  EXPECT_TRUE(testing::WaitUntil([&] { return !c.value()->Send("amq.topic", "k", "after"); }, 120s, 500ms));
}

}  // namespace
}  // namespace tarvex::host
