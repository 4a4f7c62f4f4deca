// The AEP gateway going silent (connected, answering nothing): the clock probe
// and the command request each end within their own time limit (10 s and 30 s
// by default, shortened here) with an error, so a command task never hangs.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aep_test_gateway.hpp"
#include "ctwing/aep_core.hpp"
#include "support/silent_relay.hpp"

namespace tarvex::ctwing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"operator":"op","productId":1,"deviceId":"dev-1","content":{"payload":{"on":1}}})";

// Room for a loaded machine; far below the default limits.
constexpr auto kSlack = 15s;

class AepSilence : public testing::AepGatewayTest {
 protected:
  int GatewayPort() const { return std::stoi(gw_->baseUrl().substr(gw_->baseUrl().rfind(':') + 1)); }
  AepOptions Through(tarvex::testing::SilentRelay& relay) {
    std::string err;
    EXPECT_TRUE(relay.Start(&err)) << err;
    AepOptions o = Options();
    o.baseUrl = "https://127.0.0.1:" + std::to_string(relay.port());  // the certificate names 127.0.0.1
    o.probeTimeout = 1s;
    o.requestTimeout = 2s;
    return o;
  }
};

TEST_F(AepSilence, ACommandToAGatewayThatFellSilentFailsWithinTheRequestLimit) {
  gw_->SetGatewayTime("5000");
  tarvex::testing::SilentRelay relay("127.0.0.1", GatewayPort());
  AepClient client(Through(relay));
  ASSERT_TRUE(client.CreateCommand("app", "secret", "mk", kBody).ok());  // the path works; offset measured
  ASSERT_EQ(gw_->requests().size(), 1u);
  relay.Silence();

  const auto begun = Clock::now();
  auto resp = client.CreateCommand("app", "secret", "mk", kBody);
  const auto took = Clock::now() - begun;
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
  EXPECT_GE(took, 1500ms);  // ended by the limit, not by a refusal
  EXPECT_LT(took, 2s + kSlack);
  EXPECT_EQ(gw_->requests().size(), 1u);
}

// Silent from the first byte (the TLS handshake is never answered): the probe
// gives up after its limit and leaves the offset unmeasured, the request after its own.
TEST_F(AepSilence, AGatewaySilentFromTheStartCostsAtMostTheProbeAndTheRequestLimits) {
  tarvex::testing::SilentRelay relay("127.0.0.1", GatewayPort(), {.silentFromStart = true});
  AepClient client(Through(relay));
  const auto begun = Clock::now();
  auto resp = client.CreateCommand("app", "secret", "mk", kBody);
  const auto took = Clock::now() - begun;
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
  EXPECT_LT(took, 1s + 2s + kSlack);
  EXPECT_EQ(client.offset(), 0);
  EXPECT_EQ(relay.accepted(), 2);  // the probe and the request, each on a connection of its own
  EXPECT_TRUE(gw_->requests().empty());
}

}  // namespace
}  // namespace tarvex::ctwing
