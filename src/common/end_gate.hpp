#pragma once
// Work of a part that may run on other threads (library completions, timers)
// and uses what goes with the part: it runs only while the gate is open, and
// Close waits for the work inside to leave, so that nothing of it runs once
// the part is gone. Entering is two atomic operations and may nest.
#include <atomic>
#include <chrono>
#include <thread>

namespace tarvex {

class EndGate {
 public:
  // Runs fn unless the gate is closed; whether it ran.
  template <class F>
  bool Run(F&& fn) {
    inside_.fetch_add(1);
    if (closed_.load()) {
      inside_.fetch_sub(1);
      return false;
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{inside_};
    fn();
    return true;
  }

  // Nothing enters from now on; waits, at most limit, until what is inside has
  // left. True when it has.
  bool Close(std::chrono::milliseconds limit) {
    closed_.store(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (inside_.load() > 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace tarvex
