#pragma once
// Retrying one thing until a deadline: the pause before each next attempt
// follows the back-off schedule, and the last attempt falls on the deadline
// rather than past it. Where the pause is spent (a timer, a blocked thread)
// is the caller's.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "common/backoff.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tarvex {

class RetryUntil {
 public:
  // The deadline is retryFor from now.
  RetryUntil(std::chrono::milliseconds retryFor, BackoffSteps steps);

  // After a failed attempt: the pause before the next one, or none once
  // retryFor has passed since the start. Safe from several threads at once
  // (the failures of one report's points).
  std::optional<std::chrono::milliseconds> NextPause();
  // A new sequence from now: the deadline moves and the schedule starts over.
  // Not at the same time as NextPause.
  void Restart();

 private:
  const std::chrono::milliseconds retryFor_;
  const BackoffSteps steps_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<unsigned> attempt_{0};
};

// Calls attempt until it succeeds, retryFor has passed since the first call
// or stop is cancelled, waiting out each pause on stop; the last error, if any.
Error RetryBlocking(const std::function<Error()>& attempt, std::chrono::milliseconds retryFor, BackoffSteps steps,
                    const Cancel& stop);

}  // namespace tarvex
