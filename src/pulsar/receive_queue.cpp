#include "pulsar/receive_queue.hpp"

#include <utility>

namespace tarvex::pulsar {

bool ReceiveQueue::Admit(std::function<void()> resume) {
  std::lock_guard lk(mu_);
  if (closed_ || queue_.size() < waiters_) return true;
  resume_ = std::move(resume);
  return false;
}

void ReceiveQueue::Push(Message m) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
}

Result<Message> ReceiveQueue::Pop(const Cancel& cancel) {
  // Registered before taking the lock: the callback runs at once when already cancelled.
  CancelRegistration reg(cancel, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (queue_.empty() && !closed_ && !cancel.cancelled()) {
    ++waiters_;
    // The consumer holds messages back until someone waits: ask for one.
    if (auto resume = std::exchange(resume_, nullptr)) {
      lk.unlock();
      resume();
      lk.lock();
    }
    cv_.wait(lk, [&] { return closed_ || !queue_.empty() || cancel.cancelled(); });
    --waiters_;
  }
  if (closed_) return Error::Of("consumer is closed");
  if (queue_.empty()) return Error::Of("receive cancelled");
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void ReceiveQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    resume_ = nullptr;
  }
  cv_.notify_all();
}

}  // namespace tarvex::pulsar
