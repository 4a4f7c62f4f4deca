#include "common/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

struct Cancel::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Callback> callbacks;
  uint64_t running_id = 0;  // callback being run by cancel(), if any
  std::thread::id running_thread;
};

Cancel Cancel::Root() { return Cancel(std::make_shared<State>()); }

Cancel Cancel::Child() const {
  Cancel child = Root();
  // The parent keeps only a weak reference so that finished children are freed.
  std::weak_ptr<State> weak = child.s_;
  uint64_t id = on_cancel([weak] {
    if (auto s = weak.lock()) Cancel(s).cancel();
  });
  // Unregister from the parent once the child is cancelled by itself.
  std::weak_ptr<State> parent = s_;
  child.on_cancel([parent, id] {
    if (auto p = parent.lock()) {
      std::lock_guard<std::mutex> lk(p->mu);
      p->callbacks.erase(id);
    }
  });
  return child;
}

void Cancel::cancel() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->cancelled) return;
  s_->cancelled = true;
  s_->cv.notify_all();
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    uint64_t id = it->first;
    Callback cb = std::move(it->second);
    s_->callbacks.erase(it);
    s_->running_id = id;
    s_->running_thread = std::this_thread::get_id();
    lk.unlock();
    cb();
    lk.lock();
    s_->running_id = 0;
    s_->cv.notify_all();
  }
}

bool Cancel::cancelled() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cancelled;
}

void Cancel::wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled; });
}

bool Cancel::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
}

uint64_t Cancel::on_cancel(Callback cb) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->cancelled) {
    lk.unlock();
    cb();
    return 0;
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(cb));
  return id;
}

void Cancel::remove(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->callbacks.erase(id);
  // Wait for the callback if cancel() is running it on another thread.
  s_->cv.wait(lk, [&] {
    return s_->running_id != id || s_->running_thread == std::this_thread::get_id();
  });
}

}  // namespace tarvex
