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

// An elastic pool starts threads as work comes (no more than its bound) and
// lets them go once no work has come for a while; work after that starts one again.
TEST(TaskPoolConcurrency, ElasticThreadsComeWithWorkAndLeaveWhenIdle) {
  TaskPool pool(2, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.threads(), 0u);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.Post([&] {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
      ++done;
    });
  }
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.threads(), 0u);
  pool.Post([&] { ++done; });
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 5);
}

// DropQueued removes what waits for a thread, destroying it unrun, and leaves
// what runs alone.
TEST(TaskPoolConcurrency, DropQueuedRemovesOnlyWorkNotYetStarted) {
  TaskPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  pool.Post([&] {
    started = true;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    ++ran;
  });
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) pool.Post([&, held] { ++ran; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started.load());
  EXPECT_EQ(pool.DropQueued(), 3u);
  EXPECT_EQ(held.use_count(), 1);  // the dropped work is gone, with what it held
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.DropQueued(), 0u);
}

}  // namespace
}  // namespace tarvex
