#pragma once
// The uplink's own threads, shared by every subscription of the process: one
// runs retries when they fall due, one closes subscriptions whose last report
// has ended (closing waits for the broker, which no caller should do).
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/task_pool.hpp"

namespace tarvex::ctwing {

class UplinkRuntime {
 public:
  UplinkRuntime();
  // Stops both threads. Retries not yet due are dropped: their reports were
  // never acknowledged, so the push service delivers them again.
  ~UplinkRuntime();
  UplinkRuntime(const UplinkRuntime&) = delete;
  UplinkRuntime& operator=(const UplinkRuntime&) = delete;

  // Runs fn on the retry thread once delay has passed. Keep fn short: it
  // starts the next attempt and returns.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn on the closing thread.
  void CloseLater(std::function<void()> fn);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread timerThread_;
  TaskPool closer_{1};
};

}  // namespace tarvex::ctwing
