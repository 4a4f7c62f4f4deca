#pragma once
// One model's standing in the uplink. A model whose reports keep failing for
// a reason a retry may mend (its script unavailable or past its deadline, its
// points refused) while reports of other models succeed is in trouble of its
// own: it stops taking messages (they wait at the push service,
// unacknowledged) and lets one through at each step of the common back-off,
// as a probe; its reports already taken keep their retries. The first report
// of the model that succeeds again ends the back-off, and the model takes
// messages at full speed. When no model succeeds (the whole script service or
// the broker is down) nobody backs off: every model waits on its retries, as
// before.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/backoff.hpp"
#include "common/metrics.hpp"
#include "ctwing/ctwing_metrics.hpp"

namespace tarvex::ctwing {

// What the models of one process share: when a report of any of them last
// succeeded (steady clock, ms).
struct UplinkHealth {
  std::atomic<int64_t> lastSuccessMs{-1};
};

class ModelBackoff : public std::enable_shared_from_this<ModelBackoff> {
 public:
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  struct Options {
    std::string model;
    std::shared_ptr<UplinkHealth> health;  // required
    Scheduler schedule;                    // without one the model never backs off
    std::shared_ptr<spdlog::logger> log;   // may be null
    // Transient failures in a row, with no success of the model between them,
    // before it backs off.
    unsigned failuresInARow = 3;
    BackoffSteps backoffSteps = kRetrySteps;
    // The state gauges (one per value of kModelStates), none when null.
    std::array<metrics::Gauge*, kModelStates.size()> gauges{};
    std::function<int64_t()> steadyMillis;  // the steady clock when empty
  };

  explicit ModelBackoff(Options o);

  // A report of the model reached its point (its points published).
  void Succeeded();
  // An attempt of a report failed for a reason a retry may mend.
  void FailedTransiently(const std::string& cause);

  // Whether the model may take a message now. When not, resume runs once it
  // may (at its next probe or when it recovers), from any thread.
  bool Admit(std::function<void()> resume);
  // The model's intake waits for a share of the in-flight bound (true) or got one.
  void SetWaitingForShare(bool waiting);

  ModelState state() const;
  bool backingOff() const { return backingOff_.load(std::memory_order_acquire); }
  const std::string& model() const { return o_.model; }

 private:
  int64_t Now() const;
  void ScheduleProbe();  // mu_ not held
  void Probe();
  void Show();            // mu_ held

  const Options o_;
  std::atomic<bool> backingOff_{false};
  mutable std::mutex mu_;
  std::atomic<unsigned> inARow_{0};  // written under mu_, read without it by Succeeded
  int64_t streakStartMs_ = -1;     // first failure of the current run; guarded
  std::string cause_;              // guarded
  bool probeDue_ = false;          // a probe may go through; guarded
  std::atomic<bool> waiting_{false};
  std::function<void()> resume_;   // guarded
  Backoff backoff_;                // guarded
  std::mt19937_64 rng_{std::random_device{}()};  // guarded
  uint64_t episode_ = 0;           // guarded: a probe of an earlier back-off does nothing
};

// The models of the process that back off, for readiness: the process stays
// ready, and /readyz names them under "degraded".
class BackingOffModels {
 public:
  // Counted until the model's back-off object is gone.
  void Add(const std::shared_ptr<ModelBackoff>& model);
  // "backing off: " and the model ids; empty when none does.
  std::string Notice();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<ModelBackoff>> models_;  // guarded by mu_
};

// The process's instance; registers the readiness notice on first use.
BackingOffModels& ProcessBackingOffModels();

}  // namespace tarvex::ctwing
