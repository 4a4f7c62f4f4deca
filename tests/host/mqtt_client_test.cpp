// The MQTT client's packets, and its keep-alive against the real mosquitto,
// a relay that goes silent and a broker that never answers a PINGREQ.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "host/brokers/mqtt.hpp"
#include "host/brokers/mqtt_packets.hpp"
#include "support/silent_relay.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(MqttPackets, ConnectIsLevel4CleanWithAnEmptyClientId) {
  std::string out;
  mqtt::AppendConnect(out, {"u", "pw", 60});
  EXPECT_EQ(out, Bytes({0x10, 19, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60, 0, 0, 0, 1, 'u', 0, 2, 'p', 'w'}));
  out.clear();
  mqtt::AppendConnect(out, {"", "ignored without a user", 10});
  EXPECT_EQ(out, Bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 10, 0, 0}));
}

TEST(MqttPackets, LengthsRoundTripAcrossTheirByteBoundaries) {
  for (std::size_t n : {0u, 120u, 121u, 16376u, 16377u, 2097144u, 2097145u}) {
    std::string out;
    mqtt::AppendPublish(out, "a/b", std::string(n, 'x'), 1, 7);
    auto whole = mqtt::ParsePacket(out.data(), out.size());
    ASSERT_TRUE(whole.ok()) << n;
    ASSERT_EQ(whole->used, out.size()) << n;
    auto m = mqtt::ParsePublish(whole->packet);
    ASSERT_TRUE(m.ok()) << n;
    EXPECT_EQ(m->topic, "a/b");
    EXPECT_EQ(m->payload.size(), n);
    EXPECT_EQ(m->qos, 1);
    EXPECT_EQ(m->id, 7);
    // Cut anywhere, it is not a packet yet.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, out.size() - 1}) {
      auto part = mqtt::ParsePacket(out.data(), cut);
      ASSERT_TRUE(part.ok());
      EXPECT_EQ(part->used, 0u) << n << " cut at " << cut;
    }
  }
  const std::string bad = Bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01});
  EXPECT_FALSE(mqtt::ParsePacket(bad.data(), bad.size()).ok());
}

// What a test sees of a lost connection.
struct LossRecord {
  std::mutex mu;
  std::string cause;
  Clock::time_point at{};
  std::atomic<bool> lost{false};

  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& c) {
      std::lock_guard<std::mutex> lk(mu);
      cause = c;
      at = Clock::now();
      lost = true;
    };
  }
};

// The relay stops passing anything while points are being published: the
// client notices within keep-alive plus ping time-out (with room for a busy
// machine), stops claiming the connection, and every publish ends.
class MqttBlackholeConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(MqttBlackholeConcurrency, SilentBrokerIsLostWithinKeepAlivePlusPingTimeoutWhilePublishing) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  const int qos = GetParam();
  testing::SilentRelay relay("127.0.0.1", *port);
  ASSERT_TRUE(relay.Start());
  ASSERT_NE(relay.port(), 0);
  LossRecord loss;
  MqttOptions opts;
  opts.keepAlive = 2s;
  opts.pingTimeout = 1s;
  opts.onLost = loss.Hook();
  auto m = NewMqtt("127.0.0.1", relay.port(), "", "", opts);
  ASSERT_TRUE(m.ok()) << m.error().message();
  Mqtt& mqtt = *m.value();

  std::atomic<int> started{0}, ended{0}, failed{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    const std::string payload(512, 'p');
    while (!stop) {
      // A bound on what is open at once, as the uplink has.
      if (started - ended > 2000) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++started;
      mqtt.SendAsync("it/blackhole/" + std::to_string(qos), payload, qos, [&](Error err) {
        if (err) ++failed;
        ++ended;
      });
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return ended.load() > 2000; }, 30s));
  EXPECT_TRUE(mqtt.Connected());
  const auto silenced = Clock::now();
  relay.Silence();

  ASSERT_TRUE(testing::WaitUntil([&] { return loss.lost.load(); }, 30s)) << "the silent broker went unnoticed";
  stop = true;
  publisher.join();
  EXPECT_FALSE(mqtt.Connected());
  {
    std::lock_guard<std::mutex> lk(loss.mu);
    const auto took = loss.at - silenced;
    // 3 s by the settings; a loaded machine may add some, never the 4-5x it
    // would take without the ping time-out.
    EXPECT_LT(took, 3s + 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, 1s);
    EXPECT_NE(loss.cause.find("no PINGRESP within 1 s"), std::string::npos) << loss.cause;
    EXPECT_EQ(loss.cause.rfind("tcp://127.0.0.1:" + std::to_string(relay.port()) + ": ", 0), 0u) << loss.cause;
  }
  // Nothing is left hanging: those out when the connection went fail, later ones at once.
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load() == started.load(); }, 10s))
      << ended.load() << " of " << started.load();
  if (qos == 1) {
    EXPECT_GT(failed.load(), 0);
  }
  EXPECT_TRUE(mqtt.Send("it/blackhole/after", "x", qos));
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttBlackholeConcurrency, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "Qos" + std::to_string(p.param); });

// A broker that takes the connection and reads everything but never answers
// a PINGREQ: the connection is lost once the ping time-out has passed.
TEST(MqttKeepAlive, UnansweredPingIsALostConnection) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> pinged{false};
  std::thread broker([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    bool acked = false;
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!acked) {
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!::send(c, connack, sizeof connack, MSG_NOSIGNAL);
        acked = true;
      } else if (static_cast<uint8_t>(buf[0]) == 0xC0) {
        pinged = true;
      }
    }
    ::close(c);
  });

  LossRecord loss;
  MqttOptions opts;
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  opts.onLost = loss.Hook();
  const auto start = Clock::now();
  {
    auto m = NewMqtt("127.0.0.1", ntohs(a.sin_port), "", "", opts);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(testing::WaitUntil([&] { return loss.lost.load(); }, 20s));
    EXPECT_FALSE(m.value()->Connected());
  }
  broker.join();
  ::close(lfd);
  EXPECT_TRUE(pinged.load());
  std::lock_guard<std::mutex> lk(loss.mu);
  EXPECT_GE(loss.at - start, 2s);
  EXPECT_NE(loss.cause.find("no PINGRESP within 1 s"), std::string::npos) << loss.cause;
}

// A broker that takes the TCP connection but never answers CONNECT: the
// attempt ends at the connect time-out, with nothing left running.
TEST(MqttConnect, NoConnackEndsAtTheConnectTimeout) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  testing::SilentRelay relay("127.0.0.1", *port);
  ASSERT_TRUE(relay.Start());
  relay.Silence();
  IoRuntime io(1);
  MqttClientOptions opts;
  opts.host = "127.0.0.1";
  opts.port = relay.port();
  opts.connectTimeout = 500ms;
  auto client = MqttClient::Make(io.context(), opts);
  std::promise<Error> outcome;
  client->Connect([&](Error err) { outcome.set_value(std::move(err)); });
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get().message(), "connect timed out after 500 ms");
  EXPECT_FALSE(client->Connected());
}

// With a live broker the pings are answered: an idle connection stays up
// over several keep-alive intervals and still publishes.
TEST(MqttKeepAlive, AnsweredPingsKeepAnIdleConnection) {
  auto port = testing::MqttPort();
  if (!port) GTEST_SKIP() << "no test broker";
  LossRecord loss;
  MqttOptions opts;
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  opts.onLost = loss.Hook();
  auto m = NewMqtt("127.0.0.1", *port, "", "", opts);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(loss.lost.load()) << loss.cause;
  EXPECT_TRUE(m.value()->Connected());
  EXPECT_FALSE(m.value()->Send("it/keepalive", "x", 1));
}

}  // namespace
}  // namespace tarvex::host
