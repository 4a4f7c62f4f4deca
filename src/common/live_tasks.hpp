#pragma once
// Work started on a shared executor and not yet ended (coroutines, pending
// handlers), so that its owner can wait until none is left before it goes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvex {

class LiveTasks {
 public:
  void Enter() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  // True once none is running; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace tarvex
