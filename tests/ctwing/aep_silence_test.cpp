// The AEP gateway going silent (connected, answering nothing): the clock probe
// and the command request each end within their own time limit (10 s and 30 s
// by default, shortened here) with an error, so a command task never hangs;
// cancelled, the request ends at once.
// Each exchange has a connection of its own, so a gateway that fell silent
// meets every new request from its first byte (the TLS handshake).
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// The gateway (its clock answered) behind a relay that can fall silent.
class AepSilence : public testing::AepGatewayTest {
 protected:
  void SetUp() override {
    AepGatewayTest::SetUp();
    gw_->SetGatewayTime("5000");
    const std::string base = gw_->baseUrl();
    relay_ = std::make_unique<tarvex::testing::SilentRelay>("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    std::string err;
    ASSERT_TRUE(relay_->Start(&err)) << err;
  }
  // Generous limits, aimed at the relay (the certificate names 127.0.0.1).
  AepOptions ThroughRelay() const {
    AepOptions o = Options();
    o.baseUrl = "https://127.0.0.1:" + std::to_string(relay_->port());
    return o;
  }
  std::unique_ptr<tarvex::testing::SilentRelay> relay_;
};

TEST_F(AepSilence, ACommandToASilentGatewayFailsWithinTheProbeAndRequestLimits) {
  tarvex::testing::SilentRelay& relay = *relay_;
  AepOptions o = ThroughRelay();  // generous limits, for the exchange that must succeed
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
  EXPECT_EQ(resp.error().code(), ErrorCode::kDeadline);
  EXPECT_GE(took, 2500ms);  // both limits ran out, nothing refused
  EXPECT_LT(took, 1s + 2s + kSlack);
  EXPECT_EQ(client.offset(), 0);
  EXPECT_EQ(relay.accepted(), accepted + 2);  // the probe and the request
  EXPECT_EQ(gw_->requests().size(), 1u);
}

// Cancelled (the driver's signal at shutdown), a request to a silent gateway
// ends at once, long before its time limits, with the code kCancelled: in the
// request itself, and in the clock probe that precedes it while the offset is
// not measured (the request is then not sent at all).
TEST_F(AepSilence, ACancelledCommandRequestEndsAtOnce) {
  tarvex::testing::SilentRelay& relay = *relay_;
  const AepOptions o = ThroughRelay();  // limits of 120 s
  for (const bool measured : {true, false}) {
    SCOPED_TRACE(measured ? "in the request" : "in the clock probe");
    relay.Resume();
    AepClient client(o);
    if (measured) {
      client.ProbeOffset();
      ASSERT_NE(client.offset(), 0);
    }
    relay.Silence();
    const int accepted = relay.accepted();
    Cancel stop = Cancel::Root();
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      // Once the exchange is under way at the gateway.
      EXPECT_TRUE(tarvex::testing::WaitUntil([&] { return relay.accepted() > accepted; }, 60s));
      cancelledAt = Clock::now();
      stop.cancel();
    });
    auto resp = client.CreateCommand("app", "secret", "mk", kBody, &stop);
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().code(), ErrorCode::kCancelled);
    EXPECT_EQ(resp.error().message(), "POST \"" + o.baseUrl + "/aep_device_command/command\": request cancelled");
    EXPECT_LT(ended - cancelledAt, kSlack);
    EXPECT_EQ(relay.accepted(), accepted + 1);  // nothing more once cancelled
  }
  EXPECT_EQ(gw_->requests().size(), 0u);
}

}  // namespace
}  // namespace tarvex::ctwing
