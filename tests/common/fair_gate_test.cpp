#include "common/fair_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Nobody waits at the bound: a place freed goes straight to the longest waiter,
// on the thread that frees it, and one it does not want goes back.
TEST(FairGateConcurrency, FreedPlacesGoToWaitersInOrder) {
  FairGate gate(2, 0ms);
  auto limit = gate.Join("model");
  std::vector<int> granted;
  ASSERT_TRUE(limit->Acquire([] { FAIL() << "a free place is taken at once"; }));
  ASSERT_TRUE(limit->TryAcquire());
  EXPECT_FALSE(limit->TryAcquire());
  EXPECT_FALSE(limit->Acquire([&] { granted.push_back(1); }));
  EXPECT_FALSE(limit->Acquire([&] { granted.push_back(2); }));
  EXPECT_TRUE(granted.empty());

  std::thread freeing([&] { limit->Release(); });
  freeing.join();
  EXPECT_EQ(granted, std::vector<int>{1});
  EXPECT_EQ(gate.InUse(), 2u);  // handed over, not freed
  limit->Release();
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  limit->Release();
  limit->Release();
  limit->Release();
  EXPECT_EQ(gate.InUse(), 0u);
  limit->Release();  // one too many changes nothing
  EXPECT_EQ(gate.InUse(), 0u);
}

// One holder alone takes every place; once others want places, each freed
// place goes to the waiting holder that holds fewest (ties take turns), so
// the holdings even out at the rate places free, and the first holder's own
// waiters come after.
TEST(FairGateTest, FreedPlacesGoToTheWaiterHoldingFewest) {
  FairGate gate(6, 0ms);
  auto a = gate.Join("a");
  auto b = gate.Join("b");
  auto c = gate.Join("c");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a->Acquire([] {}));
  std::string order;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(a->Acquire([&] { order += 'a'; }));
    EXPECT_FALSE(b->Acquire([&] { order += 'b'; }));
    EXPECT_FALSE(c->Acquire([&] { order += 'c'; }));
  }
  EXPECT_EQ(gate.Waiting(), 3u);
  for (int i = 0; i < 4; ++i) a->Release();
  EXPECT_EQ(order, "bcbc");
  EXPECT_EQ(a->Held(), 2u);
  EXPECT_EQ(b->Held(), 2u);
  EXPECT_EQ(c->Held(), 2u);
  // A place goes back to the waiter that holds fewest, its own holder too.
  b->Release();
  c->Release();
  a->Release();
  EXPECT_EQ(order, "bcbcbca");
  EXPECT_EQ(gate.InUse(), 6u);
}

// With two shares active each is guaranteed half: one that has its half
// takes no more while the other lacks part of its own, so the light share
// never waits behind places the busy one would hold for long. Once the light
// share has nothing, the busy one may have everything again.
TEST(FairGateTest, PlacesAreKeptFreeForAnActiveShareBelowItsGuarantee) {
  FairGate gate(4, 0ms);
  auto busy = gate.Join("busy");
  auto light = gate.Join("light");
  ASSERT_TRUE(light->Acquire([] {}));
  ASSERT_TRUE(busy->Acquire([] {}));
  ASSERT_TRUE(busy->Acquire([] {}));
  int more = 0;
  EXPECT_FALSE(busy->Acquire([&] { ++more; })) << "a place stays free for the light share";
  EXPECT_EQ(gate.InUse(), 3u);
  EXPECT_TRUE(light->TryAcquire()) << "the light share takes its half at once";
  light->Release();
  EXPECT_EQ(more, 0);
  light->Release();  // the light share is idle: the busy one may use all
  EXPECT_EQ(more, 1);
  EXPECT_EQ(busy->Held(), 3u);
  EXPECT_TRUE(busy->Acquire([] {}));
  EXPECT_EQ(gate.InUse(), 4u);
}

// With a cap for shared use, a share alone takes every place, but while
// another share counts it takes no more than the cap: what it has beyond
// drains first, and it is back to every place once the other is gone.
TEST(FairGateTest, ASharedCapHoldsEachShareWhileAnotherCounts) {
  FairGate gate(16, 0ms, 4);
  auto heavy = gate.Join("heavy");
  auto light = gate.Join("light");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(heavy->TryAcquire()) << "alone, past the cap";
  ASSERT_TRUE(light->Acquire([] {}));
  int more = 0;
  EXPECT_FALSE(heavy->Acquire([&] { ++more; })) << "places are free, but the light share counts";
  EXPECT_FALSE(heavy->TryAcquire());
  heavy->Release();
  heavy->Release();
  EXPECT_EQ(more, 0) << "still at the cap";
  heavy->Release();
  EXPECT_EQ(more, 1);
  EXPECT_EQ(heavy->Held(), 4u);
  EXPECT_FALSE(heavy->Acquire([&] { ++more; }));
  EXPECT_TRUE(light->TryAcquire()) << "the light share is far from its cap";
  light->Release();
  light->Release();  // idle: the heavy share is alone again
  EXPECT_EQ(more, 2);
  int taken = 0;
  while (heavy->TryAcquire()) ++taken;
  EXPECT_EQ(taken, 11);
  EXPECT_EQ(gate.InUse(), 16u);
}

// A share that went idle lingers: it keeps a couple of places free for its
// next report for a while, then counts for nobody.
TEST(FairGateTest, AnIdleShareKeepsAFewPlacesFreeWhileItLingers) {
  FairGate gate(8, 300ms);
  auto busy = gate.Join("busy");
  auto light = gate.Join("light");
  ASSERT_TRUE(light->Acquire([] {}));
  light->Release();
  int taken = 0;
  while (busy->TryAcquire()) ++taken;
  EXPECT_EQ(taken, 6) << "two places stay free for the lingering share";
  EXPECT_TRUE(light->TryAcquire());
  light->Release();
  std::this_thread::sleep_for(400ms);
  busy->Release();  // counts again: the light share has lingered long enough
  taken = 0;
  while (busy->TryAcquire()) ++taken;
  EXPECT_EQ(taken, 3);
}

// The same key is the same share while a handle lives; a share that goes
// gives its places back and its waiters are dropped.
TEST(FairGateTest, ShareEndsWithItsLastHandle) {
  FairGate gate(2, 0ms);
  auto first = gate.Join("m");
  EXPECT_EQ(gate.Join("m"), first);
  EXPECT_NE(gate.Join(), gate.Join());  // no key: a share of its own each time
  ASSERT_TRUE(first->Acquire([] {}));
  ASSERT_TRUE(first->Acquire([] {}));
  bool dropped = true;
  EXPECT_FALSE(first->Acquire([&] { dropped = false; }));
  auto other = gate.Join("o");
  bool granted = false;
  EXPECT_FALSE(other->Acquire([&] { granted = true; }));
  first.reset();
  EXPECT_TRUE(granted);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(gate.InUse(), 1u);
  EXPECT_EQ(gate.Join("m")->Held(), 0u);
}

// A place its holder does not use goes on loan only to another share that
// waits, and comes back through the same fair order; the loans are bounded
// by the capacity.
TEST(FairGateTest, IdlePlacesAreLentOnlyToOthersAndReclaimed) {
  FairGate gate(2, 0ms);
  auto a = gate.Join("a");
  auto b = gate.Join("b");
  ASSERT_TRUE(a->Acquire([] {}));
  ASSERT_TRUE(a->Acquire([] {}));
  EXPECT_FALSE(a->Lend()) << "nobody else waits";
  EXPECT_FALSE(a->Acquire([] {}));
  EXPECT_FALSE(a->Lend()) << "only its own waiter waits";
  int bGranted = 0;
  EXPECT_FALSE(b->Acquire([&] { ++bGranted; }));
  EXPECT_FALSE(b->Acquire([&] { ++bGranted; }));
  EXPECT_TRUE(a->Lend());
  EXPECT_EQ(bGranted, 1);
  bool back = false;
  EXPECT_FALSE(a->Reclaim([&] { back = true; }));
  b->Release();  // b holds 0 and still waits, a holds 1: b's turn
  EXPECT_EQ(bGranted, 2);
  EXPECT_FALSE(back);
  b->Release();  // a's turn: its waiters in their order
  EXPECT_FALSE(back);
  a->Release();
  EXPECT_TRUE(back);
  EXPECT_EQ(a->Held(), 2u);
}

}  // namespace
}  // namespace tarvex
