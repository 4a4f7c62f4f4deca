#include "ctwing/uplink_runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace tarvex::ctwing {

// The retries waiting for their time. Their timers' handlers hold this, not
// the runtime: a handler may run after the runtime is gone, and then finds
// nothing to run.
struct UplinkRuntime::Retries {
  struct Waiting {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::function<void()> fn;
  };
  std::mutex mu;
  bool stopped = false;          // guarded by mu
  uint64_t next = 0;             // guarded by mu
  std::map<uint64_t, Waiting> waiting;  // guarded by mu
};

UplinkRuntime::UplinkRuntime(boost::asio::io_context& io, std::chrono::milliseconds closeLimit)
    : strand_(boost::asio::make_strand(io)), retries_(std::make_shared<Retries>()), closeLimit_(closeLimit) {}

UplinkRuntime::~UplinkRuntime() {
  // Calls under way end at once; their reports find no runtime to retry on.
  calls_.cancel();
  std::map<uint64_t, Retries::Waiting> dropped;
  {
    std::lock_guard lk(retries_->mu);
    retries_->stopped = true;
    dropped.swap(retries_->waiting);
  }
  for (auto& [id, w] : dropped) w.timer->cancel();
  // The retries' reports are let go here, on the caller's thread; a
  // subscription whose last report that was starts its close now.
  dropped.clear();
  const auto until = std::chrono::steady_clock::now() + closeLimit_;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  (void)reports_->Close(left());
  (void)closing_->WaitIdle(left());
}

void UplinkRuntime::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(strand_, delay);
  uint64_t id;
  {
    std::lock_guard lk(retries_->mu);
    if (retries_->stopped) return;
    id = retries_->next++;
    retries_->waiting.emplace(id, Retries::Waiting{timer, std::move(fn)});
  }
  std::weak_ptr<Retries> weak = retries_;
  timer->async_wait([weak, id](const boost::system::error_code&) {
    auto retries = weak.lock();
    if (!retries) return;
    std::function<void()> due;
    {
      std::lock_guard lk(retries->mu);
      auto it = retries->waiting.find(id);
      if (it == retries->waiting.end()) return;  // dropped by the runtime's end
      due = std::move(it->second.fn);
      retries->waiting.erase(it);
    }
    due();
  });
}

void UplinkRuntime::Close(std::shared_ptr<pulsar::Consumer> consumer, std::shared_ptr<pulsar::Client> client) {
  if (!consumer) return;
  closing_->Enter();
  consumer->CloseAsync([closing = closing_, client = std::move(client)] {
    if (client) {
      client->CloseAsync([closing] { closing->Leave(); });
    } else {
      closing->Leave();
    }
  });
}

}  // namespace tarvex::ctwing
