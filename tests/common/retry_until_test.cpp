/*
 * Checks how long the retry helper waits between attempts and when it gives up. NextPause() is
 * tested on its own for the length of pauses and the deadline, then RetryBlocking() for the number
 * of calls and the error it returns. Bounds are used instead of exact times, since pauses vary
 * within a range.
 */
#include "common/retry_until.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

using namespace std::chrono_literals;

TEST(RetryUntil, PausesFollowTheStepsAndStartOverOnRestart) {
  RetryUntil retry(1h, {100ms, 400ms});
  // Each pause lies between half a step and the whole step, in milliseconds. The step doubles from
  // 100 to 200 to 400 and then stays at the upper limit.
  const std::pair<long, long> expected[] = {{50, 100}, {100, 200}, {200, 400}, {200, 400}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& [low, high] : expected) {
      const auto pause = retry.NextPause();
      ASSERT_TRUE(pause);
      EXPECT_GE(pause->count(), low);
      EXPECT_LE(pause->count(), high);
    }
    retry.Restart();
  }
}

TEST(RetryUntil, TheLastPauseEndsOnTheDeadlineAndNoneFollowsIt) {
  // A first step of 60 s would overrun the 10 s allowed, so the pause is cut to what remains.
  RetryUntil shortened(10s, {60s, 60s});
  const auto pause = shortened.NextPause();
  ASSERT_TRUE(pause);
  EXPECT_LE(*pause, 10s);
  EXPECT_GE(*pause, 5s);  // not the step's 30-60 s

  RetryUntil over(0ms, kRetrySteps);
  EXPECT_FALSE(over.NextPause());
}

TEST(RetryUntil, BlockingCallsUntilSuccessDeadlineOrStop) {
  struct Case {
    const char* name;
    int failures;  // before the attempt that succeeds
    std::chrono::milliseconds retryFor;
    bool stopped;
    int calls;
    bool failed;
  };
  // A deadline already past or a stop set beforehand still allows one attempt, whose error is
  // returned.
  const Case cases[] = {
      {"success after two failures", 2, 1h, false, 3, false},
      {"deadline already past", 100, 0ms, false, 1, true},
      {"stopped", 100, 1h, true, 1, true},
  };
  for (const Case& c : cases) {
    Cancel stop = Cancel::Root();
    if (c.stopped) stop.cancel();
    int calls = 0;
    // A default Error means success and converts to false.
    const Error err = RetryBlocking(
        [&] { return ++calls > c.failures ? Error() : Error::Of("refused"); }, c.retryFor, {1ms, 2ms}, stop);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << c.name;
  }
}

TEST(RetryUntil, BlockingGivesUpAtTheDeadlineWithTheLastError) {
  int calls = 0;
  const auto started = std::chrono::steady_clock::now();
  const Error err = RetryBlocking([&] { return Error::Of("refused " + std::to_string(++calls)); }, 50ms,
                                  {5ms, 10ms}, Cancel::Root());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_GE(calls, 2);
  // The message carries the number of its call, so this proves the error comes from the last
  // attempt.
  EXPECT_EQ(err.message(), "refused " + std::to_string(calls));
}

}  // namespace
}  // namespace tarvex
