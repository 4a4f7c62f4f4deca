#include "ctwing/model_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarvex::ctwing {
namespace {

// Two models on one health record, a clock and a scheduler held by the test.
struct Models {
  int64_t now = 0;
  std::shared_ptr<UplinkHealth> health = std::make_shared<UplinkHealth>();
  std::vector<std::function<void()>> due;  // scheduled probes, run by the test
  std::array<metrics::Gauge, 3> gauges;

  std::shared_ptr<ModelBackoff> Make(const std::string& model, bool withGauges = false) {
    ModelBackoff::Options o;
    o.model = model;
    o.health = health;
    o.schedule = [this](std::chrono::milliseconds, std::function<void()> fn) { due.push_back(std::move(fn)); };
    o.steadyMillis = [this] { return now; };
    if (withGauges) o.gauges = {&gauges[0], &gauges[1], &gauges[2]};
    return std::make_shared<ModelBackoff>(std::move(o));
  }
  void RunDue() {
    auto run = std::move(due);
    due.clear();
    for (auto& fn : run) fn();
  }
};

// While nothing succeeds anywhere nobody backs off; a model that keeps
// failing after another one succeeded does, takes one message per probe,
// and the first success of its own ends the back-off.
TEST(ModelBackoffTest, OnlyAModelFailingWhileOthersSucceedBacksOff) {
  Models m;
  auto a = m.Make("a");
  auto b = m.Make("b", /*withGauges=*/true);
  EXPECT_EQ(m.gauges[0].Value(), 1);  // flowing
  a->Succeeded();
  for (int i = 0; i < 5; ++i) {
    ++m.now;
    b->FailedTransiently("unavailable");
    a->FailedTransiently("unavailable");
  }
  EXPECT_EQ(b->state(), ModelState::kFlowing) << "the whole service is away: nobody backs off";
  EXPECT_EQ(a->state(), ModelState::kFlowing);

  ++m.now;
  a->Succeeded();
  ++m.now;
  b->FailedTransiently("unavailable");
  EXPECT_EQ(b->state(), ModelState::kBackingOff);
  EXPECT_EQ(m.gauges[0].Value(), 0);
  EXPECT_EQ(m.gauges[1].Value(), 1);
  EXPECT_TRUE(a->Admit([] {}));

  int resumed = 0;
  EXPECT_FALSE(b->Admit([&] { ++resumed; }));
  ASSERT_EQ(m.due.size(), 1u);
  m.RunDue();  // the probe is due: the intake is woken and one message goes through
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(b->Admit([&] { ++resumed; }));
  EXPECT_FALSE(b->Admit([&] { ++resumed; }));
  EXPECT_EQ(m.due.size(), 1u) << "probing goes on";

  b->Succeeded();
  EXPECT_EQ(resumed, 2) << "recovery wakes the intake";
  EXPECT_EQ(b->state(), ModelState::kFlowing);
  EXPECT_EQ(m.gauges[0].Value(), 1);
  EXPECT_TRUE(b->Admit([] {}));
  m.RunDue();  // a probe of the ended back-off does nothing
  EXPECT_TRUE(m.due.empty());
}

}  // namespace
}  // namespace tarvex::ctwing
