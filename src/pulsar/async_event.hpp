#pragma once
// A one-shot event for coroutines on one I/O thread: any number of waiters,
// each with its own deadline. Not thread-safe: use it on the I/O thread only.
#include <utility>  // before Boost.Asio: its awaitable header needs std::exchange

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::pulsar {

class AsyncEvent {
 public:
  explicit AsyncEvent(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  bool is_set() const { return set_; }
  void Set() {
    set_ = true;
    for (auto* t : waiters_) t->cancel();
  }

  // True when the event was set, false when the deadline passed first.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (set_) co_return true;
    boost::asio::steady_timer t(ex_, deadline);
    waiters_.push_back(&t);
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &t));
    co_return set_;
  }
  boost::asio::awaitable<bool> WaitFor(std::chrono::steady_clock::duration d) {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  boost::asio::any_io_executor ex_;
  bool set_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace tarvex::pulsar
