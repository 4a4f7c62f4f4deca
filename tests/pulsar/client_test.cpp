// The consumer against the push-service emulator: TLS, token authentication,
// partitions, delivery and acknowledgement, recovery and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "emulator.hpp"
#include "pulsar/client.hpp"

namespace tarvex::pulsar {
namespace {

using namespace std::chrono_literals;
using testing::Emulator;

constexpr const char* kToken = "test-token-1";

class PulsarEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--token", kToken});
    ASSERT_TRUE(emu_->start_error().empty()) << emu_->start_error();
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.service_url = emu_->tls_url();
    o.token = kToken;
    o.tls_ca_file = emu_->ca_file();
    o.connect_timeout = 5s;
    o.operation_timeout = 10s;
    o.backoff_initial = 50ms;
    o.backoff_max = 1s;
    return o;
  }

  std::shared_ptr<Client> MakeClient(ClientOptions o) {
    auto c = Client::Create(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  std::unique_ptr<Emulator> emu_;
};

TEST_F(PulsarEmulatorTest, WrongTokenIsRefusedWithAClearError) {
  auto o = Options();
  o.token = "wrong";
  auto client = MakeClient(o);
  const auto start = std::chrono::steady_clock::now();
  auto c = client->Subscribe({"t/ns/a"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("authentication"), std::string::npos) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not retried until the time-out
}

TEST_F(PulsarEmulatorTest, UntrustedCertificateIsRefused) {
  auto o = Options();
  o.tls_ca_file.clear();  // the emulator's CA is not among the system roots
  auto client = MakeClient(o);
  auto c = client->Subscribe({"t/ns/a"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("certificate"), std::string::npos) << c.error().message();
}

TEST_F(PulsarEmulatorTest, MissingCaFileFailsClientCreation) {
  auto o = Options();
  o.tls_ca_file = emu_->dir().path() + "/missing.pem";
  EXPECT_FALSE(Client::Create(o).ok());
}

TEST_F(PulsarEmulatorTest, CancelReturnsAWaitingReceiveAtOnce) {
  auto client = MakeClient(Options());
  auto c = client->Subscribe({"t/ns/quiet"}, "sub", SubscriptionType::Shared, Cancel::Root());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto cancel = Cancel::Root();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto m = (*c)->Receive(cancel);
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(m.ok());
  EXPECT_LT(waited, 5s);
  // Already cancelled: returns without waiting.
  EXPECT_FALSE((*c)->Receive(cancel).ok());
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Receive(Cancel::Root()).ok());  // closed
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace tarvex::pulsar
