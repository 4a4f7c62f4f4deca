// The AEP gateway going silent (connected, answering nothing): the clock probe
// and the command request each end within their own time limit (10 s and 30 s
// by default, shortened here) with an error, so a command task never hangs.
// Each exchange has a connection of its own, so a gateway that fell silent
// meets every new request from its first byte (the TLS handshake).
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

using AepSilence = testing::AepGatewayTest;

TEST_F(AepSilence, ACommandToASilentGatewayFailsWithinTheProbeAndRequestLimits) {
  gw_->SetGatewayTime("5000");
  const std::string base = gw_->baseUrl();
  tarvex::testing::SilentRelay relay("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
  std::string err;
  ASSERT_TRUE(relay.Start(&err)) << err;
  AepOptions o = Options();  // generous limits, for the exchange that must succeed
  o.baseUrl = "https://127.0.0.1:" + std::to_string(relay.port());  // the certificate names 127.0.0.1
  ASSERT_TRUE(AepClient(o).CreateCommand("app", "secret", "mk", kBody).ok());  // the path works
  ASSERT_EQ(gw_->requests().size(), 1u);

  relay.Silence();
  o.probeTimeout = 1s;
  o.requestTimeout = 2s;
  AepClient client(o);  // the offset not measured yet: it probes first
  const int accepted = relay.accepted();
  const auto begun = Clock::now();
  auto resp = client.CreateCommand("app", "secret", "mk", kBody);
  const auto took = Clock::now() - begun;
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
  EXPECT_GE(took, 2500ms);  // both limits ran out, nothing refused
  EXPECT_LT(took, 1s + 2s + kSlack);
  EXPECT_EQ(client.offset(), 0);
  EXPECT_EQ(relay.accepted(), accepted + 2);  // the probe and the request
  EXPECT_EQ(gw_->requests().size(), 1u);
}

}  // namespace
}  // namespace tarvex::ctwing
