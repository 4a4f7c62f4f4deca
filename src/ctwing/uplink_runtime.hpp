#pragma once
// What the uplink shares across every subscription of the process: retries
// as timers on the process's executor (on one strand, so they run one at a
// time, as they are written for), and one closing task for subscriptions whose
// last report has ended (closing waits for the broker, which no I/O thread and
// no caller should do).
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/task_pool.hpp"

namespace tarvex::ctwing {

class UplinkRuntime {
 public:
  // io must outlive the runtime.
  explicit UplinkRuntime(boost::asio::io_context& io);
  // Cancels the retries not yet due (their reports were never acknowledged,
  // so the push service delivers them again), then runs the closes queued and
  // joins the closing task.
  ~UplinkRuntime();
  UplinkRuntime(const UplinkRuntime&) = delete;
  UplinkRuntime& operator=(const UplinkRuntime&) = delete;

  // Runs fn on the retries' strand once delay has passed. Keep fn short: it
  // starts the next attempt and returns.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn on the closing task.
  void CloseLater(std::function<void()> fn);

 private:
  struct Retries;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<Retries> retries_;
  TaskPool closer_{1};
};

}  // namespace tarvex::ctwing
