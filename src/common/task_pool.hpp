#pragma once
// A set of threads that run queued work in order of arrival. The owner bounds
// what is queued (every user here holds an in-flight slot per item).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvex {

class TaskPool {
 public:
  // A fixed set of threads, all started at once.
  explicit TaskPool(std::size_t threads);
  // At most max_threads, started when work arrives and no thread is free; a
  // thread idle for idle_exit ends. For work that comes now and then, so that
  // no thread waits for it in between.
  TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_exit);
  // Runs what is queued, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; runs it on the caller's thread once the pool is stopping.
  void Post(std::function<void()> fn);
  // Waits until nothing is queued or running, including work that running work
  // posts. Not from one of the pool's own threads.
  void WaitIdle();
  // Removes what is queued and not yet started (destroying it unrun) and
  // returns how many there were. Work already running goes on.
  std::size_t DropQueued();
  // Threads alive now.
  std::size_t threads() const;

 private:
  void Loop();
  void Spawn();  // with mu_ held
  void JoinExited();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t running_ = 0;                  // guarded by mu_
  std::size_t waiting_ = 0;                  // threads free for work; guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  const std::size_t max_threads_;
  const std::optional<std::chrono::milliseconds> idle_exit_;
  std::list<std::thread> threads_;  // guarded by mu_
  std::list<std::thread> exited_;   // ended for idleness, not yet joined; guarded by mu_
};

}  // namespace tarvex
