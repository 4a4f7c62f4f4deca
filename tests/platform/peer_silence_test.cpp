// The platform REST API going silent (connected, answering nothing): every
// exchange has a time limit for the whole of it, so a call ends with an error
// within its limit instead of waiting forever. The limits are shortened here;
// by default they are 30 s for the token and 60 s for every other call.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "support/silent_relay.hpp"

namespace tarvex::platform::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Room for a loaded machine on top of a limit; far below the default limits,
// so a call that waited for those (or for ever) still fails the test.
constexpr auto kSlack = 15s;

class PlatformSilence : public ClientFixture {
 protected:
  std::unique_ptr<Client> MakeThrough(tarvex::testing::SilentRelay& relay, std::chrono::milliseconds token_limit,
                                      std::chrono::milliseconds call_limit) {
    if (relay.port() == 0) {
      std::string err;
      EXPECT_TRUE(relay.Start(&err)) << err;
    }
    ClientOptions o;
    o.clock = [this] { return now.load(); };
    o.logger = logger;
    o.token_timeout = token_limit;
    o.request_timeout = call_limit;
    return NewClient("http", "127.0.0.1", relay.port(), "p1", "ak", "sk", o);
  }
};

// The server takes the request and the path dies before its answer gets out.
TEST_F(PlatformSilence, ACallWhoseAnswerNeverComesEndsWithinTheRequestLimit) {
  tarvex::testing::SilentRelay relay("127.0.0.1", platform.port());
  auto c = MakeThrough(relay, 60s, 2s);
  platform.OnRequest([&](const Seen&) {
    relay.Silence();
    return Reply{};
  });

  const auto begun = Clock::now();
  Error err = c->Get(Url("core/x"));
  const auto took = Clock::now() - begun;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("Get \"http://127.0.0.1:" + std::to_string(relay.port()) + "/core/x\": "));
  EXPECT_THAT(err.message(), HasSubstr("timed out"));
  EXPECT_GE(took, 1500ms);  // it was the limit that ended it, not a refusal
  EXPECT_LT(took, 2s + kSlack);
  EXPECT_EQ(platform.TokenRequests().size(), 1u);  // the token came before the silence
  EXPECT_EQ(platform.Requests().size(), 1u);
}

// A connection whose peer never says a word: the token request runs into its
// own limit (and is logged), the call still goes out and runs into its limit.
TEST_F(PlatformSilence, APeerSilentFromTheStartCostsAtMostTheTokenAndTheCallLimits) {
  tarvex::testing::SilentRelay relay("127.0.0.1", platform.port(), {.silentFromStart = true});
  auto c = MakeThrough(relay, 1s, 2s);

  const auto begun = Clock::now();
  Error err = c->Get(Url("core/x"));
  const auto took = Clock::now() - begun;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("timed out"));
  EXPECT_LT(took, 1s + 2s + kSlack);
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("error token查询错误:Get \"http://127.0.0.1:"));
  EXPECT_TRUE(platform.All().empty());  // nothing got through

  // The path comes back: a call is served, with a token.
  relay.Resume();
  EXPECT_FALSE(MakeThrough(relay, 60s, 60s)->Get(Url("core/x")));
  EXPECT_FALSE(platform.TokenRequests().empty());
}

}  // namespace
}  // namespace tarvex::platform::testing
