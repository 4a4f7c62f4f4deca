#pragma once
// The process's Asio executor: one io_context run by a small, fixed set of
// threads. Parts that wait on sockets or timers are handed the context
// instead of running threads of their own; whatever of theirs must not run
// concurrently goes through a strand of their own.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvex {

class IoRuntime {
 public:
  explicit IoRuntime(std::size_t threads = 2);
  // Stop.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Stops the context (handlers not yet run are dropped) and joins the
  // threads; idempotent. The parts using the context are stopped before it.
  // Not from one of the runtime's own threads.
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvex
