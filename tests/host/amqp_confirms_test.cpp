// What the broker's acks, nacks and returns mean for each open publish.
#include "host/brokers/amqp_confirms.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;
using Clock = AmqpConfirms::Clock;

// Publishes 1..n ("b<tag>" on exchange data, key k), recording each outcome:
// "ok" or the error text.
struct Fixture {
  AmqpConfirms confirms;
  std::map<uint64_t, std::string> outcome;
  Clock::time_point t0 = Clock::now();

  explicit Fixture(uint64_t n) {
    for (uint64_t tag = 1; tag <= n; ++tag) {
      confirms.Add(tag, "data", "k", "b" + std::to_string(tag), t0 + std::chrono::seconds(tag), [this, tag](Error e) {
        EXPECT_TRUE(!e || e.transient()) << e.message();
        outcome[tag] = e ? e.message() : "ok";
      });
    }
  }
  void Run(AmqpConfirms::Completions& done) {
    for (auto& [fn, err] : done) fn(std::move(err));
    done.clear();
  }
};

TEST(AmqpConfirms, AnswersEndTheRightPublishesOnce) {
  Fixture f(6);
  AmqpConfirms::Completions done;
  f.confirms.Ack(2, false, done);
  f.confirms.Nack(3, false, done);
  f.confirms.Ack(4, true, done);  // 1 and 4 (2 and 3 are answered already)
  f.confirms.Ack(4, true, done);  // again: nothing left to answer
  f.Run(done);
  EXPECT_EQ(f.outcome, (std::map<uint64_t, std::string>{
                           {1, "ok"}, {2, "ok"}, {3, "RabbitMQ拒绝消息(nack)"}, {4, "ok"}}));
  EXPECT_EQ(f.confirms.size(), 2u);
  f.confirms.FailAll("gone", done);
  f.Run(done);
  EXPECT_EQ(f.outcome[5], "gone");
  EXPECT_EQ(f.outcome[6], "gone");
  EXPECT_EQ(f.confirms.size(), 0u);
}

TEST(AmqpConfirms, AReturnedMessageFailsAtItsAck) {
  Fixture f(3);
  f.confirms.Add(4, "data", "k", "b2", f.t0 + 4s, [&](Error e) { f.outcome[4] = e ? e.message() : "ok"; });
  AmqpConfirms::Completions done;
  // Two open publishes with the same body: the older one takes the return.
  f.confirms.Return("data", "k", "b2", "312 NO_ROUTE");
  f.confirms.Return("data", "other", "b1", "312 NO_ROUTE");  // no such publish
  f.confirms.Ack(4, true, done);
  f.Run(done);
  EXPECT_EQ(f.outcome[1], "ok");
  EXPECT_EQ(f.outcome[2], "RabbitMQ退回消息,312 NO_ROUTE");
  EXPECT_EQ(f.outcome[3], "ok");
  EXPECT_EQ(f.outcome[4], "ok");
}

TEST(AmqpConfirms, UnansweredPublishesExpireAndLateAnswersAreIgnored) {
  Fixture f(3);
  AmqpConfirms::Completions done;
  f.confirms.Expire(f.t0 + 2s, done);  // deadlines t0+1s, t0+2s
  f.Run(done);
  EXPECT_EQ(f.outcome, (std::map<uint64_t, std::string>{{1, "RabbitMQ确认超时"}, {2, "RabbitMQ确认超时"}}));
  f.confirms.Ack(3, true, done);
  f.Run(done);
  EXPECT_EQ(f.outcome[1], "RabbitMQ确认超时");
  EXPECT_EQ(f.outcome[3], "ok");
}

}  // namespace
}  // namespace tarvex::host
