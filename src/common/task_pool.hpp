#pragma once
// A fixed set of threads that run queued work in order of arrival. The owner
// bounds what is queued (every user here holds an in-flight slot per item).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  // Runs what is queued, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; runs it on the caller's thread once the pool is stopping.
  void Post(std::function<void()> fn);
  // Waits until nothing is queued or running, including work that running work
  // posts. Not from one of the pool's own threads.
  void WaitIdle();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t running_ = 0;                  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tarvex
