#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvex {
namespace {

// WaitIdle returns only once the queue is empty and nothing runs, work that
// running work posts included; the pool runs at most its thread count at once.
TEST(TaskPoolConcurrency, WaitIdleCoversQueuedRunningAndFollowUpWork) {
  TaskPool pool(3);
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 12; ++i) {
    pool.Post([&] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return release; });
      }
      --running;
      pool.Post([&] { ++done; });  // follow-up work
      ++done;
    });
  }
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    pool.WaitIdle();
    idle = true;
  });
  // Held tasks keep the pool busy: the waiter cannot have returned yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(running.load(), 3);
  EXPECT_FALSE(idle.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(done.load(), 24);
  EXPECT_EQ(most.load(), 3);
}

}  // namespace
}  // namespace tarvex
