#include "common/task_pool.hpp"

#include <algorithm>

namespace tarvex {

TaskPool::TaskPool(std::size_t threads) : max_threads_(std::max<std::size_t>(threads, 1)) {
  std::lock_guard<std::mutex> lk(mu_);
  for (std::size_t i = 0; i < max_threads_; ++i) Spawn();
}

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() {
  std::list<std::thread> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), exited_);
  }
  cv_.notify_all();
  for (auto& t : all) {
    // The last owner may let go inside one of the pool's own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskPool::Spawn() { threads_.emplace_back([this] { Loop(); }); }

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_) {
      queue_.push_back(std::move(fn));
      if (waiting_ < queue_.size() && threads_.size() < max_threads_) {
        Spawn();
      } else {
        cv_.notify_one();
      }
      fn = nullptr;
    }
  }
  if (fn) {
    fn();
    return;
  }
  JoinExited();
}

void TaskPool::JoinExited() {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    done.swap(exited_);
  }
  // They have left their loop; joining only waits for the thread's end.
  for (auto& t : done) t.join();
}

void TaskPool::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    ++waiting_;
    bool woke = true;
    if (idle_exit_) {
      woke = cv_.wait_for(lk, *idle_exit_, [&] { return stop_ || !queue_.empty(); });
    } else {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    }
    --waiting_;
    if (queue_.empty()) {
      if (stop_) return;  // stopping and nothing left
      if (!woke) {
        // Idle for long enough: leave, and let the next Post (or the
        // destructor) join this thread.
        auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != threads_.end()) exited_.splice(exited_.end(), threads_, self);
        return;
      }
      continue;
    }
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

std::size_t TaskPool::DropQueued() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropped.swap(queue_);
    if (running_ == 0) idle_.notify_all();
  }
  // Destroyed outside the lock: what the work held may take locks of its own.
  return dropped.size();
}

std::size_t TaskPool::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_.size();
}

}  // namespace tarvex
