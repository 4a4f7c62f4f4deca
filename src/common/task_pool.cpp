#include "common/task_pool.hpp"

#include <algorithm>

namespace tarvex {

TaskPool::TaskPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // The last owner may let go inside one of the pool's own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  fn();
}

void TaskPool::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    fn();
    fn = nullptr;  // release what the task held before taking the lock again
    lk.lock();
    if (--running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void TaskPool::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

}  // namespace tarvex
