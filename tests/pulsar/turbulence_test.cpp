// The consumer against brokers as they are met in production: older protocol
// versions, other message size limits, partitions added while running, entries
// that cannot be used, chunked messages, certificates that do not name looked-up
// brokers, tokens that expire, and the receive queue's byte bound.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <mutex>
#include <set>
#include <sstream>

#include "emulator_fixture.hpp"
#include "pulsar/client.hpp"

namespace tarvex::pulsar {
namespace {

using namespace std::chrono_literals;
using testing::kToken;
using testing::Messages;
using testing::PulsarEmulatorTest;
using testing::ReceiveN;

// A logger whose lines the test can read.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    logger = std::make_shared<spdlog::logger>("pulsar-test", sink);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
  }
  std::string text() {
    logger->flush();
    return out.str();
  }
};

class PulsarBrokerLimits : public PulsarEmulatorTest {};

TEST_F(PulsarBrokerLimits, ReceiptsAreAskedForOnlyWhereTheVersionHasThem) {
  for (const int version : {15, 19}) {
    SCOPED_TRACE(version);
    Fault({{"protocolVersion", version}});
    auto client = MakeClient(Options());
    const std::string topic = "t/ns/v" + std::to_string(version);
    auto c = client->Subscribe({topic}, "sub", SubscriptionType::Shared, Cancel::Root());
    ASSERT_TRUE(c.ok()) << c.error().message();
    Publish(topic, Messages("m", 0, 50), {{"batchSize", 5}});
    ASSERT_EQ(ReceiveN(**c, 50, 30s).size(), 50u);
    WaitAllAcked(topic, 50);
    EXPECT_EQ(Stat("acksWithUnsupportedReceipt"), 0);
    // Nothing waits for a receipt that cannot come; where receipts come, they clear what waited.
    ConsumerStats s;
    EXPECT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          auto r = (*c)->Stats();
          if (r.ok()) s = *r;
          return r.ok() && s.pending_ack_receipts == 0 && (version < 17 || s.unconfirmed_acks == 0);
        },
        20s));
    EXPECT_EQ(s.pending_ack_receipts, 0u);
    if (version < 17) {
      EXPECT_EQ(s.unconfirmed_acks, 10u);  // kept for resending, within their bounds
    }
  }
  EXPECT_GT(Stat("ackResponses"), 0);
}

TEST_F(PulsarBrokerLimits, TheBrokersMessageSizeLimitIsUsed) {
  Fault({{"maxMessageSize", 8 * 1024 * 1024}});
  auto client = MakeClient(Options());
  auto c = client->Subscribe({"t/ns/large"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  const std::string six(6 * 1024 * 1024, 'L');
  // Above the 5 MiB default both as a frame and, compressed, once decompressed.
  Publish("t/ns/large", {{{"payload", six}}});
  Publish("t/ns/large", {{{"payload", six}}}, {{"compression", "ZLIB"}});
  Publish("t/ns/large", Messages("small", 0, 1));
  auto got = ReceiveN(**c, 3, 60s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, six);
  EXPECT_EQ(got[1].payload, six);
  EXPECT_EQ(got[2].payload, "small0");
}

TEST_F(PulsarBrokerLimits, PartitionsAddedWhileRunningAreConsumed) {
  ASSERT_EQ(emu_->Post("/topics", {{"topic", "t/ns/grow"}, {"partitions", 2}}).value("partitions", 0), 2);
  auto o = Options();
  o.partitions_update_interval = 200ms;
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/grow"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The first re-reads meet a lookup outage; a later one sees the new partitions.
  Fault({{"lookupOutage", {{"ms", 1000}, {"error", "TooManyRequests"}}}});
  ASSERT_EQ(emu_->Post("/topics", {{"topic", "t/ns/grow"}, {"partitions", 4}}).value("partitions", 0), 4);
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] { return Consumers("t/ns/grow-partition-2") == 1 && Consumers("t/ns/grow-partition-3") == 1; }, 30s));
  EXPECT_GE(Stat("outageAnswers"), 1);
  for (int p = 0; p < 4; ++p) Publish("t/ns/grow", Messages("p" + std::to_string(p) + "-", 0, 5), {{"partition", p}});
  auto got = ReceiveN(**c, 20, 30s);
  std::set<std::string> payloads;
  for (const auto& m : got) payloads.insert(m.payload);
  EXPECT_EQ(payloads.size(), 20u);
  EXPECT_TRUE(payloads.count("p3-4"));
  auto stats = (*c)->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->topics, 4u);
}

TEST_F(PulsarBrokerLimits, DroppedEntriesGiveBackEveryPermitTheyCost) {
  auto o = Options();
  o.receiver_queue_size = 10;
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/bad"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Each costs the broker's count of messages; giving back one permit each
  // would leave the broker with none and the consumer waiting for good.
  Publish("t/ns/bad", Messages("corrupt", 0, 10), {{"batchSize", 10}, {"corrupt", true}});
  Publish("t/ns/bad", Messages("secret", 0, 10), {{"batchSize", 10}, {"encrypted", true}});
  auto big = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) big.push_back({{"payload", std::string(2 * 1024 * 1024, 'b')}});
  Publish("t/ns/bad", big, {{"batchSize", 3}});  // a frame over the limit
  Publish("t/ns/bad", Messages("good", 0, 30));
  auto got = ReceiveN(**c, 30, 30s);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front().payload, "good0");
  EXPECT_EQ(got.back().payload, "good29");
  WaitAllAcked("t/ns/bad", 53);  // the unusable ones acknowledged as such
}

TEST_F(PulsarBrokerLimits, BatchesLargerThanTheQueueKeepFlowing) {
  auto o = Options();
  o.receiver_queue_size = 10;
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/wide"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Each batch overdraws the broker's permits by 40; refills must make that good.
  Publish("t/ns/wide", Messages("w", 0, 250), {{"batchSize", 50}, {"compression", "LZ4"}});
  auto got = ReceiveN(**c, 250, 30s);
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got.back().payload, "w249");
  WaitAllAcked("t/ns/wide", 250);
}

TEST_F(PulsarBrokerLimits, ChunkedMessagesArePutTogetherAndAcknowledgedWhole) {
  auto o = Options();
  o.max_pending_chunked_messages = 2;  // four interleaved messages: two must wait their turn
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/chunks"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto msgs = nlohmann::json::array();
  std::set<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    std::string body;
    for (int k = 0; body.size() < 40000; ++k) body += "message " + std::to_string(i) + " part " + std::to_string(k) + ";";
    sent.insert(body);
    msgs.push_back({{"payload", body}, {"properties", {{"n", std::to_string(i)}}}});
  }
  auto r = Publish("t/ns/chunks", msgs, {{"chunkSize", 4096}, {"interleaveChunks", true}, {"compression", "LZ4"}});
  int chunks = 0;
  for (const auto& id : r["messageIds"]) chunks += id.value("chunks", 0);
  ASSERT_GT(chunks, 8);
  auto got = ReceiveN(**c, 4, 30s);
  ASSERT_EQ(got.size(), 4u);
  std::set<std::string> received;
  for (const auto& m : got) {
    received.insert(m.payload);
    EXPECT_GT(m.id.chunks.size(), 1u);
    ASSERT_EQ(m.properties.size(), 1u);
  }
  EXPECT_EQ(received, sent);
  WaitAllAcked("t/ns/chunks", chunks);  // one Acknowledge per message acknowledged every chunk
  EXPECT_EQ(ReceiveN(**c, 1, 500ms).size(), 0u);

  // One larger than the bound for chunked messages is dropped, its chunks acknowledged.
  auto small = Options();
  small.max_pending_chunked_bytes = 16 * 1024;
  auto client2 = MakeClient(small);
  auto d = client2->Subscribe({"t/ns/toolarge"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto big = Publish("t/ns/toolarge", {{{"payload", std::string(40000, 'x')}}}, {{"chunkSize", 4096}});
  Publish("t/ns/toolarge", Messages("after", 0, 1));
  auto after = ReceiveN(**d, 2, 10s);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "after0");
  WaitAllAcked("t/ns/toolarge", big["messageIds"][0].value("chunks", 0) + 1);
}

TEST_F(PulsarBrokerLimits, TheByteBoundHoldsFromTheFirstFlowByUncompressedSize) {
  const std::string body(128 * 1024, 'z');
  for (const std::string compression : {"NONE", "ZLIB"}) {
    SCOPED_TRACE(compression);
    auto o = Options();
    o.receiver_queue_bytes = 1024 * 1024;
    auto client = MakeClient(o);
    const std::string topic = "t/ns/bytes-" + compression;
    auto c = client->Subscribe({topic}, "sub", SubscriptionType::Shared, Cancel::Root());
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto msgs = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) msgs.push_back({{"payload", body}});
    Publish(topic, msgs, {{"compression", compression}});
    auto delivered = [&] {
      auto cs = emu_->Get("/consumers?topic=" + topic)["consumers"];
      return cs.size() == 1 ? cs[0].value("delivered", -1) : -1;
    };
    ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return delivered() >= 8; }, 20s));
    std::this_thread::sleep_for(500ms);  // room for the broker to send more, were it allowed to
    // 1 MiB holds 8 of them; a count-only queue, or one sized by compressed bytes, takes all 40.
    EXPECT_LE(delivered(), 9);
    EXPECT_EQ(ReceiveN(**c, 40, 30s).size(), 40u);
  }
}

// The emulator listens on every address and names 127.0.0.2 in lookups, which
// its certificate (localhost, 127.0.0.1, ::1) does not name.
class PulsarBrokerNames : public PulsarEmulatorTest {
 public:
  std::vector<std::string> ExtraArgs() const override {
    return {"--host", "0.0.0.0", "--advertised-host", "127.0.0.2"};
  }
};

TEST_F(PulsarBrokerNames, LookedUpBrokersAreNameCheckedUnlessSwitchedOff) {
  struct Case {
    std::string service_host;
    bool verification;
    bool subscribes;
    std::vector<std::string> error_names;
  };
  const std::vector<Case> cases = {
      {"localhost", true, false, {"\"127.0.0.2\"", "localhost", "127.0.0.1", "tls.brokerHostnameVerification"}},
      {"localhost", false, true, {}},
      {"127.0.0.2", false, false, {"\"127.0.0.2\"", "localhost", "always verified"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.service_host + (k.verification ? " on" : " off"));
    auto o = Options();
    o.service_url = "pulsar+ssl://" + k.service_host + ":" + std::to_string(emu_->tls_port());
    o.broker_hostname_verification = k.verification;
    auto client = MakeClient(o);
    auto c = client->TrySubscribe({"t/ns/names"}, "sub", SubscriptionType::Shared, Cancel::Root());
    ASSERT_EQ(c.consumer != nullptr, k.subscribes) << c.error.message();
    for (const auto& n : k.error_names) EXPECT_NE(c.error.message().find(n), std::string::npos) << c.error.message();
    if (!k.subscribes) {
      EXPECT_FALSE(c.retryable);
      EXPECT_FALSE(c.error.transient());
      continue;
    }
    Publish("t/ns/names", Messages("n", 0, 1));
    EXPECT_EQ(ReceiveN(*c.consumer, 1, 20s).size(), 1u);
  }
}

class PulsarTokens : public PulsarEmulatorTest {};

TEST_F(PulsarTokens, ATokenRefusedLaterIsNamedAndReconnectingGoesOn) {
  CapturedLog log;
  auto o = Options();
  o.logger = log.logger;
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/expiry"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  const int failures = Stat("authFailures");
  Fault({{"expireTokens", {kToken}}});
  // Reconnecting goes on (and is refused) with backoff.
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return Stat("authFailures") >= failures + 2; }, 30s));
  const std::string text = log.text();
  EXPECT_NE(text.find("refused the token"), std::string::npos) << text;
  EXPECT_NE(text.find("the token was refused"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  // Once the broker takes the token again, the consumer is back without the caller doing anything.
  Fault({{"acceptTokens", {kToken}}});
  ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return Consumers("t/ns/expiry") == 1; }, 30s));
  Publish("t/ns/expiry", Messages("e", 0, 3));
  EXPECT_EQ(ReceiveN(**c, 3, 20s).size(), 3u);
}

TEST(PulsarClientOptions, APlainServiceUrlWithATokenIsWarnedAboutOnce) {
  struct Case {
    std::string url;
    std::string token;
    bool warned;
  };
  for (const auto& k : std::vector<Case>{{"pulsar://localhost:6650", "secret-token-9", true},
                                         {"pulsar+ssl://localhost:6651", "secret-token-9", false},
                                         {"pulsar://localhost:6650", "", false}}) {
    CapturedLog log;
    ClientOptions o;
    o.service_url = k.url;
    o.token = k.token;
    o.logger = log.logger;
    IoRuntime io(1);
    auto c = Client::Create(io.context(), o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::string text = log.text();
    const auto at = text.find("unencrypted");
    EXPECT_EQ(at != std::string::npos, k.warned) << k.url << ": " << text;
    if (k.warned) {
      EXPECT_EQ(text.find("unencrypted", at + 1), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("secret-token-9"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarvex::pulsar
