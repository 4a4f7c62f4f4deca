// Many callers meeting an expired token ask for a new one once, and all use it.
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace tarvex::platform::testing {
namespace {

class TokenConcurrency : public ClientFixture {};

TEST_F(TokenConcurrency, EightCallersOnAnExpiredTokenFetchItOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> issued{0};
  std::atomic<int> in_token_request{0};
  std::atomic<int> overlap{0};
  platform.OnToken([&](const Seen&) {
    if (in_token_request.fetch_add(1) > 0) overlap++;
    // Hold the token request open a moment so the other callers pile up on the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int n = ++issued;
    in_token_request--;
    std::string expires = std::to_string(now.load() + 3600);
    return Reply{200, "application/json",
                 R"({"expiresAt":)" + expires + R"(,"token":"tok-)" + std::to_string(n) + R"("})"};
  });
  auto c = Make();
  ASSERT_FALSE(c->Get(Url("core/warm")));  // tok-1, valid for an hour
  now += 7200;                             // and now expired
  platform.Clear();

  std::latch start(kThreads);
  std::vector<Error> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = c->Get(Url("core/item/" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& err : errors) EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(platform.TokenRequests().size(), 1u);
  EXPECT_EQ(overlap.load(), 0);
  auto verbs = platform.Requests();
  ASSERT_EQ(verbs.size(), static_cast<size_t>(kThreads));
  for (const auto& v : verbs) EXPECT_EQ(v.Header("Authorization"), "tok-2") << v.target;
}

TEST_F(TokenConcurrency, VerbsDoNotWaitForEachOther) {
  // Every request is held at the server until all of them have arrived: only calls
  // that run side by side (the token lock covers the token, not the request) get there.
  constexpr int kThreads = 6;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool all_met = true;
  platform.OnRequest([&](const Seen&) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= kThreads; })) all_met = false;
    return Reply{};
  });
  auto c = Make();
  std::vector<std::thread> threads;
  std::vector<Error> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { errors[i] = c->Get(Url("core/x")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(all_met);
  EXPECT_EQ(platform.TokenRequests().size(), 1u);
}

}  // namespace
}  // namespace tarvex::platform::testing
