#include "host/lifecycle/memory_trim.hpp"

#include <malloc.h>

#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace tarvex::host {

bool ReleaseFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

// Held by the timer's pending handler as well, so the owner may go first.
struct MemoryTrim::State {
  State(boost::asio::io_context& io, std::chrono::milliseconds e) : timer(io), every(e) {}

  // Under mu: arms the timer for the next round.
  void Arm(const std::shared_ptr<State>& self) {
    timer.expires_after(every);
    timer.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lk(self->mu);
        if (self->stopped) return;
      }
      ReleaseFreeMemory();
      std::lock_guard lk(self->mu);
      if (!self->stopped) self->Arm(self);
    });
  }

  std::mutex mu;  // guards stopped and every use of the timer
  bool stopped = false;
  boost::asio::steady_timer timer;
  const std::chrono::milliseconds every;
};

MemoryTrim::MemoryTrim(boost::asio::io_context& io, std::chrono::milliseconds every)
    : state_(std::make_shared<State>(io, every)) {
  std::lock_guard lk(state_->mu);
  state_->Arm(state_);
}

MemoryTrim::~MemoryTrim() {
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace tarvex::host
