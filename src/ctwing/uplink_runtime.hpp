#pragma once
// What the uplink shares across every subscription of the process: retries
// as timers on the process's executor (on one strand, so they run one at a
// time, as they are written for), and the closes of subscriptions whose last
// report has ended (on the executor too, without waiting; the runtime's end
// waits for those under way).
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/cancel.hpp"
#include "common/end_gate.hpp"
#include "common/live_tasks.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

class UplinkRuntime {
 public:
  // io must outlive the runtime.
  explicit UplinkRuntime(boost::asio::io_context& io,
                         std::chrono::milliseconds closeLimit = std::chrono::seconds(10));
  // Cancels the script calls of the reports under way and the retries not yet
  // due (their reports were never acknowledged, so the push service delivers
  // them again), closes the reports' gate (no report goes on to the broker
  // once the runtime is gone: the broker goes after it), then waits, at most
  // closeLimit, for the closes under way.
  ~UplinkRuntime();
  UplinkRuntime(const UplinkRuntime&) = delete;
  UplinkRuntime& operator=(const UplinkRuntime&) = delete;

  // Runs fn on the retries' strand once delay has passed. Keep fn short: it
  // starts the next attempt and returns.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Closes consumer at the broker, then client, without waiting.
  void Close(std::shared_ptr<pulsar::Consumer> consumer, std::shared_ptr<pulsar::Client> client);

  // The signal of the reports' script calls: cancelled only at the runtime's
  // end, never by a reload.
  const Cancel& Calls() const { return calls_; }
  // What the reports do on other threads (script completions, retries) runs
  // through this gate: none of it once the runtime is gone.
  const std::shared_ptr<EndGate>& Reports() const { return reports_; }

 private:
  struct Retries;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<Retries> retries_;
  std::shared_ptr<LiveTasks> closing_ = std::make_shared<LiveTasks>();
  const Cancel calls_ = Cancel::Root();
  std::shared_ptr<EndGate> reports_ = std::make_shared<EndGate>();
  const std::chrono::milliseconds closeLimit_;
};

}  // namespace tarvex::ctwing
