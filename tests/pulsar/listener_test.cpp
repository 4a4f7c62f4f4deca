// A consumer that hands its messages to a listener on the client's strand: the
// listener's places decide what leaves the queue (and so the permits), and the
// status callbacks follow the live subscription.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulator_fixture.hpp"
#include "pulsar/client.hpp"

namespace tarvex::pulsar {
namespace {

using namespace std::chrono_literals;
using testing::Messages;
using testing::PulsarEmulatorTest;
using tarvex::testing::WaitUntil;

// What a listener saw, and a number of places it lets messages into.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> payloads;
  std::vector<std::pair<std::size_t, std::size_t>> statuses;
  int places = 1 << 30;
  std::function<void()> resume;
  std::atomic<int> failures{0};
  std::atomic<int> resubscribed{0};
  std::atomic<int> attempts{0};  // reconnect attempts
  std::atomic<bool> off_strand{false};
  std::shared_ptr<Consumer> consumer;

  ConsumerListener Listener(IoRuntime& io) {
    ConsumerListener l;
    l.on_message = [this, &io](Message m) {
      if (!io.context().get_executor().running_in_this_thread()) off_strand = true;
      std::lock_guard lk(mu);
      payloads.push_back(m.payload);
      if (consumer) {
        EXPECT_FALSE(consumer->Acknowledge(m.id));
      }
    };
    l.admit = [this](std::function<void()> r) {
      std::lock_guard lk(mu);
      if (places > 0) {
        --places;
        return true;
      }
      resume = std::move(r);
      return false;
    };
    l.on_status = [this](std::size_t ready, std::size_t topics) {
      std::lock_guard lk(mu);
      statuses.emplace_back(ready, topics);
    };
    l.on_attempt_failed = [this](const Error&, bool) { ++failures; };
    l.on_resubscribed = [this] { ++resubscribed; };
    l.on_reconnect_attempt = [this] { ++attempts; };
    return l;
  }
  std::size_t Received() {
    std::lock_guard lk(mu);
    return payloads.size();
  }
  std::pair<std::size_t, std::size_t> Status() {
    std::lock_guard lk(mu);
    return statuses.empty() ? std::pair<std::size_t, std::size_t>{0, 0} : statuses.back();
  }
  void Grant(int n) {
    std::function<void()> r;
    {
      std::lock_guard lk(mu);
      places += n;
      r = std::move(resume);
    }
    if (r) r();
  }
};

class PulsarListener : public PulsarEmulatorTest {};

// Messages leave the queue only into the listener's places; permits follow
// them, so the broker sends no more than the queue holds. Places given later
// let the rest through, each message once and acknowledged.
TEST_F(PulsarListener, MessagesLeaveTheQueueOnlyIntoPlacesAndPermitsFollow) {
  auto o = Options();
  o.receiver_queue_size = 10;
  auto client = MakeClient(o);
  Recorder rec;
  rec.places = 3;
  std::unique_lock hold(rec.mu);  // the consumer is known before the first message
  auto c = client->Listen({"t/ns/places"}, "sub", SubscriptionType::Shared, rec.Listener(io_));
  ASSERT_TRUE(c.ok()) << c.error().message();
  rec.consumer = *c;
  hold.unlock();
  ASSERT_TRUE(WaitUntil([&] { return rec.Status() == std::make_pair<std::size_t, std::size_t>(1, 1); }, 20s));
  Publish("t/ns/places", Messages("p", 0, 40));
  ASSERT_TRUE(WaitUntil([&] { return rec.Received() == 3; }, 20s));
  std::this_thread::sleep_for(500ms);  // room for the broker to send more, were it allowed to
  EXPECT_EQ(rec.Received(), 3u);
  auto consumers = emu_->Get("/consumers?topic=t/ns/places")["consumers"];
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_LE(consumers[0].value("delivered", 99), 3 + 10) << consumers.dump();

  rec.Grant(1000);
  ASSERT_TRUE(WaitUntil([&] { return rec.Received() == 40; }, 20s));
  WaitAllAcked("t/ns/places", 40);
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(std::set<std::string>(rec.payloads.begin(), rec.payloads.end()).size(), 40u);
  EXPECT_FALSE(rec.off_strand.load());
  rec.consumer.reset();
}

// The status is the subscription as it is now: down while the service is away,
// up again (and counted as a resubscription) when it is back.
TEST_F(PulsarListener, StatusFollowsTheServiceGoingAwayAndComingBack) {
  auto o = Options();
  o.backoff.max = 500ms;
  auto client = MakeClient(o);
  Recorder rec;
  auto c = client->Listen({"t/ns/s1", "t/ns/s2"}, "sub", SubscriptionType::Shared, rec.Listener(io_));
  ASSERT_TRUE(c.ok()) << c.error().message();
  using Status = std::pair<std::size_t, std::size_t>;
  ASSERT_TRUE(WaitUntil([&] { return rec.Status() == Status(2, 2); }, 20s));
  EXPECT_EQ(rec.resubscribed.load(), 0);
  EXPECT_EQ(rec.attempts.load(), 0);

  Fault({{"down", true}});
  ASSERT_TRUE(WaitUntil([&] { return rec.Status() == Status(0, 2); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rec.Status(), Status(0, 2));
  EXPECT_GE(rec.failures.load(), 1);
  // Every attempt counts while the service is away, not only the one that works.
  EXPECT_TRUE(WaitUntil([&] { return rec.attempts.load() >= 4; }, 10s)) << rec.attempts.load();

  Fault({{"down", false}});
  ASSERT_TRUE(WaitUntil([&] { return rec.Status() == Status(2, 2); }, 10s));
  EXPECT_EQ(rec.resubscribed.load(), 2);
  // Each attempt ended in a failure or in one of the two subscriptions again.
  EXPECT_EQ(rec.attempts.load(), rec.failures.load() + 2);
  Publish("t/ns/s2", Messages("after", 0, 1));
  EXPECT_TRUE(WaitUntil([&] { return rec.Received() == 1; }, 10s));
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(Consumers("t/ns/s1"), 0u);
}

// A refused first subscription is reported, not retried at once: it is asked
// again after the refusal pause and succeeds once the token is taken.
TEST_F(PulsarListener, RefusedFirstSubscriptionIsAskedAgainAfterThePause) {
  Fault({{"expireTokens", {testing::kToken}}});
  auto o = Options();
  o.refusal_pause = 300ms;
  auto client = MakeClient(o);
  Recorder rec;
  auto c = client->Listen({"t/ns/refused"}, "sub", SubscriptionType::Shared, rec.Listener(io_));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(WaitUntil([&] { return rec.failures.load() >= 2; }, 10s));
  EXPECT_EQ(rec.Status().first, 0u);
  Fault({{"acceptTokens", {testing::kToken}}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Status() == std::make_pair<std::size_t, std::size_t>(1, 1); }, 10s));
}

// Paused, a consumer hands out nothing more; its queued messages go back to the
// broker when it closes, and another consumer of the subscription gets them.
TEST_F(PulsarListener, PausedConsumerHandsOutNothingAndItsQueueGoesBackOnClose) {
  auto client = MakeClient(Options());
  Recorder rec;
  rec.places = 2;
  std::unique_lock hold(rec.mu);
  auto c = client->Listen({"t/ns/pause"}, "sub", SubscriptionType::Shared, rec.Listener(io_));
  ASSERT_TRUE(c.ok()) << c.error().message();
  rec.consumer = *c;
  hold.unlock();
  ASSERT_TRUE(WaitUntil([&] { return rec.Status().first == 1; }, 20s));
  Publish("t/ns/pause", Messages("q", 0, 10));
  ASSERT_TRUE(WaitUntil([&] { return rec.Received() == 2; }, 20s));
  std::promise<void> paused;
  (*c)->Pause([&] { paused.set_value(); });
  paused.get_future().wait();
  rec.Grant(100);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Received(), 2u);

  std::promise<void> closed;
  (*c)->CloseAsync([&] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(Consumers("t/ns/pause"), 0u);
  auto other = client->Subscribe({"t/ns/pause"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(testing::ReceiveN(**other, 8, 20s).size(), 8u);
  WaitAllAcked("t/ns/pause", 10);
  rec.consumer.reset();
}

}  // namespace
}  // namespace tarvex::pulsar
