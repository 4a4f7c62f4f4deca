/*
 * Counts work in flight under mu_ and lets Run wait for the count to reach zero; closed_ is set
 * first, so the count can only fall while it waits.
 */
#include "host/lifecycle/shutdown_drain.hpp"

namespace tarvex::host {

Drain::Ticket& Drain::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back first; overwriting it would leave count_ above zero for good.
    Release();
    d_ = o.d_;
    o.d_ = nullptr;
  }
  return *this;
}

void Drain::Ticket::Release() {
  if (d_ != nullptr) {
    d_->Leave();
    d_ = nullptr;
  }
}

Drain::Ticket Drain::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return Ticket();
  ++count_;
  return Ticket(this);
}

void Drain::Leave() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

std::size_t Drain::in_flight() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Drain::Run(std::chrono::milliseconds limit) {
  // Fixed before the callbacks run, so their time counts against limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Outside the lock: intake callbacks may still finish work and release tickets.
  stopping_.cancel();
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

}  // namespace tarvex::host
