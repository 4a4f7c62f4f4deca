// The uplink's shared retries on an executor of two threads.
#include "ctwing/uplink_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/io_runtime.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing {
namespace {

using namespace std::chrono_literals;

// Retries of every subscription run one at a time although the executor has
// two threads; those not yet due when the runtime ends never run and let go of
// what they hold (their reports) at once.
TEST(UplinkRuntimeConcurrency, RetriesRunOneAtATimeAndThoseNotDueAreDroppedAtTheEnd) {
  IoRuntime io(2);
  std::atomic<int> running{0}, overlapped{0}, ran{0}, late{0};
  auto report = std::make_shared<int>(0);  // what a pending retry keeps alive
  {
    UplinkRuntime rt(io.context());
    for (int i = 0; i < 200; ++i) {
      rt.After(i % 2 ? 0ms : 1ms, [&] {
        if (running.fetch_add(1) > 0) overlapped.fetch_add(1);
        std::this_thread::yield();
        running.fetch_sub(1);
        ran.fetch_add(1);
      });
    }
    rt.After(std::chrono::hours(1), [&late, report] { late.fetch_add(1); });
    ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return ran.load() == 200; }, 30s));
  }
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(report.use_count(), 1);
}

}  // namespace
}  // namespace tarvex::ctwing
