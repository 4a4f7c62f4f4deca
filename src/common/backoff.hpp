#pragma once
// Capped exponential back-off with jitter, the one schedule every redial and
// retry of the process follows.
#include <chrono>
#include <random>

namespace tarvex {

// Where a schedule starts and where it stops growing.
struct BackoffSteps {
  std::chrono::milliseconds initial;
  std::chrono::milliseconds max;
};

// The steps of the retries of uplink reports, events and run logs.
inline constexpr BackoffSteps kRetrySteps{std::chrono::milliseconds(500), std::chrono::seconds(30)};

// The n-th delay (from 0), drawn from [d/2, d] with d = initial * 2^n, at most max.
std::chrono::milliseconds BackoffDelay(unsigned attempt, std::chrono::milliseconds initial,
                                       std::chrono::milliseconds max, std::mt19937_64& rng);
// The same with a generator of the calling thread's own.
std::chrono::milliseconds BackoffDelay(unsigned attempt, std::chrono::milliseconds initial,
                                       std::chrono::milliseconds max);
inline std::chrono::milliseconds BackoffDelay(unsigned attempt, BackoffSteps steps) {
  return BackoffDelay(attempt, steps.initial, steps.max);
}

// The schedule for one sequence of attempts: Next grows, Reset starts over.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max) : initial_(initial), max_(max) {}
  explicit Backoff(BackoffSteps steps) : Backoff(steps.initial, steps.max) {}
  std::chrono::milliseconds Next(std::mt19937_64& rng) { return BackoffDelay(attempt_++, initial_, max_, rng); }
  void Reset() { attempt_ = 0; }

 private:
  std::chrono::milliseconds initial_;
  std::chrono::milliseconds max_;
  unsigned attempt_ = 0;
};

}  // namespace tarvex
