// Signed AEP requests against a local HTTPS gateway (cpp-httplib) whose certificate
// comes from a test CA made at test time and trusted through the extra CA file.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "aep_test_gateway.hpp"
#include "ctwing/aep_core.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing {
namespace {

using testing::AepGatewayTest;
using testing::Certs;
using testing::FakeGateway;
using testing::ScriptedClock;
using testing::SeenRequest;

const std::string kBody = R"({"operator":"op","productId":15114816,"deviceId":"dev-1","content":{"payload":{"on":1}}})";

TEST_F(AepGatewayTest, CreateCommandSendsExactHeaderNamesAndSignature) {
  gw_->SetGatewayTime("5000");
  // Probe at local 1000 and 1003 (offset 3999); the request is stamped at local 2000.
  ScriptedClock clock({1000, 1003}, 2000);
  AepClient client(Options(), clock.fn());

  auto resp = client.CreateCommand("appKey123", "app-secret", "mk-1", kBody);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp.value().status, 200);
  EXPECT_EQ(resp.value().body, R"({"code":0,"msg":"ok","result":{"commandId":"674"}})");
  EXPECT_EQ(resp.value().header("content-type"), "application/json");
  EXPECT_EQ(client.offset(), 3999);
  EXPECT_EQ(gw_->echoes(), 1);

  auto seen = gw_->requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/aep_device_command/command");
  EXPECT_EQ(r.body, kBody);
  // Names compared exactly: no change of case on the way.
  EXPECT_EQ(r.header("application"), "appKey123");
  EXPECT_EQ(r.header("timestamp"), "5999");
  EXPECT_EQ(r.header("version"), "20190712225145");
  EXPECT_EQ(r.header("MasterKey"), "mk-1");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.header("signature"), signature("app-secret", "appKey123", 5999, {{"MasterKey", "mk-1"}}, kBody));
  EXPECT_EQ(r.header("Expect"), std::nullopt);

  // Measured once: the next request does not probe.
  ASSERT_TRUE(client.CreateCommand("appKey123", "app-secret", "mk-1", kBody).ok());
  EXPECT_EQ(gw_->echoes(), 1);
  EXPECT_EQ(gw_->requests().at(1).header("timestamp"), "5999");
}

TEST_F(AepGatewayTest, ProbeWithoutGatewayTimeLeavesZeroAndNextRequestProbesAgain) {
  ScriptedClock clock({}, 1000);
  AepClient client(Options(), clock.fn());
  client.ProbeOffset();
  EXPECT_EQ(gw_->echoes(), 1);
  EXPECT_EQ(client.offset(), 0);

  gw_->SetGatewayTime("1500");
  ASSERT_TRUE(client.CreateCommand("k", "s", "m", "{}").ok());
  EXPECT_EQ(gw_->echoes(), 2);
  EXPECT_EQ(client.offset(), 500);
  EXPECT_EQ(gw_->requests().at(0).header("timestamp"), "1500");
}

TEST_F(AepGatewayTest, ZeroOffsetCountsAsNotMeasured) {
  gw_->SetGatewayTime("7000");
  ScriptedClock clock({}, 7000);  // the gateway agrees with the local clock exactly
  AepClient client(Options(), clock.fn());
  client.ProbeOffset();
  EXPECT_EQ(gw_->echoes(), 1);
  ASSERT_TRUE(client.CreateCommand("k", "s", "m", "{}").ok());
  EXPECT_EQ(gw_->echoes(), 2);
  ASSERT_TRUE(client.CreateCommand("k", "s", "m", "{}").ok());
  EXPECT_EQ(gw_->echoes(), 3);
  EXPECT_EQ(gw_->requests().at(1).header("timestamp"), "7000");

  gw_->SetGatewayTime("8000");
  ASSERT_TRUE(client.CreateCommand("k", "s", "m", "{}").ok());
  EXPECT_EQ(gw_->echoes(), 4);
  EXPECT_EQ(client.offset(), 1000);
  ASSERT_TRUE(client.CreateCommand("k", "s", "m", "{}").ok());
  EXPECT_EQ(gw_->echoes(), 4);
  EXPECT_EQ(gw_->requests().back().header("timestamp"), "8000");
}

TEST_F(AepGatewayTest, QueryTextAndExtraHeaderOverridingParameter) {
  gw_->SetGatewayTime("3000");
  ScriptedClock clock({1000, 1000}, 1000);
  AepClient client(Options(), clock.fn());
  const AepParams param{{"a", "query"}, {"b", "2"}};
  auto resp = client.SendAepHttpRequest("/aep_x/list", {{"a", "header"}, {"Version", "9"}}, &param, "", "20200101",
                                        "app", "sec", "GET");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto seen = gw_->requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  // The query carries the parameter's value; each pair ends with "&".
  EXPECT_EQ(r.target, "/aep_x/list?a=query&b=2&");
  EXPECT_EQ(r.header("a"), "header");
  // The header's value is signed; "version" is not signed at all, so the extra
  // "Version" header is signed as a parameter and replaces the built-in one.
  EXPECT_EQ(r.header("signature"), signature("sec", "app", 3000, {{"Version", "9"}, {"a", "header"}, {"b", "2"}}, ""));
  EXPECT_EQ(r.header("Version"), "9");
  EXPECT_EQ(r.header("version"), std::nullopt);
}

TEST_F(AepGatewayTest, RequestThatCannotBeBuiltSendsNothing) {
  gw_->SetGatewayTime("3000");
  AepClient client(Options());
  struct C {
    const char* name;
    AepParams headers;
    std::string path;
    std::string method;
  };
  const C cases[] = {
      {"line break in a header value", {{"MasterKey", "mk\r\nX-Injected: 1"}}, "/p", "POST"},
      {"bad header name", {{"Master Key", "mk"}}, "/p", "POST"},
      {"bad method", {}, "/p", "PO ST"},
      {"blank in the URL", {}, "/p q", "POST"},
  };
  for (const auto& c : cases) {
    auto resp = client.SendAepHttpRequest(c.path, c.headers, nullptr, "{}", "1", "app", "sec", c.method);
    EXPECT_FALSE(resp.ok()) << c.name;
  }
  EXPECT_TRUE(gw_->requests().empty());
}

TEST_F(AepGatewayTest, PlainHttpIsRefused) {
  AepOptions o = Options();
  o.baseUrl = "http://127.0.0.1:1";
  AepClient client(o);
  auto resp = client.CreateCommand("k", "s", "m", "{}");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("https"), std::string::npos) << resp.error().message();
}

TEST_F(AepGatewayTest, UntrustedCertificateIsRefused) {
  gw_->SetGatewayTime("3000");
  AepOptions noExtra = Options();
  noExtra.caFile.clear();  // system roots only
  AepOptions wrongCa = Options();
  wrongCa.caFile = certs_->other.caFile();
  for (const AepOptions& o : {noExtra, wrongCa}) {
    AepClient client(o);
    client.ProbeOffset();
    EXPECT_EQ(client.offset(), 0);
    auto resp = client.CreateCommand("k", "s", "m", "{}");
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.error().message().empty());
  }
  EXPECT_TRUE(gw_->requests().empty());
  EXPECT_EQ(gw_->echoes(), 0);

  AepOptions missing = Options();
  missing.caFile = certs_->dir.path() + "/no-such-file.pem";
  AepClient client(missing);
  EXPECT_FALSE(client.CreateCommand("k", "s", "m", "{}").ok());
}

// The extra CA file adds to the system roots; it does not replace them. The system
// bundle is pointed at one test CA, the extra file at the other: both gateways verify.
TEST_F(AepGatewayTest, ExtraCaFileAddsToSystemRoots) {
  FakeGateway otherGw(certs_->otherServer.first, certs_->otherServer.second);
  otherGw.SetGatewayTime("3000");
  gw_->SetGatewayTime("3000");

  AepOptions both = Options();
  both.systemCaFile = certs_->other.caFile();
  both.baseUrl = otherGw.baseUrl();
  EXPECT_TRUE(AepClient(both).CreateCommand("k", "s", "m", "{}").ok());
  both.baseUrl = gw_->baseUrl();
  EXPECT_TRUE(AepClient(both).CreateCommand("k", "s", "m", "{}").ok());

  AepOptions systemOnly = both;
  systemOnly.caFile.clear();
  EXPECT_FALSE(AepClient(systemOnly).CreateCommand("k", "s", "m", "{}").ok());
}

TEST_F(AepGatewayTest, StartupProbeRunsInTheBackground) {
  gw_->SetGatewayTime("5000");
  auto client = std::make_shared<AepClient>(Options(), ScriptedClock({1000, 1003}, 2000).fn());
  AepClockProbe probe(client);
  probe.Join();
  EXPECT_EQ(client->offset(), 3999);
  EXPECT_EQ(gw_->echoes(), 1);
}

// A gateway that accepts the connection and never answers: destroying the start-up
// probe stops it instead of waiting out its time limit.
TEST(AepClockProbeStop, DestructionAbortsAHangingProbe) {
  // A listening socket nobody serves: the kernel completes the TCP handshake and
  // the TLS handshake then waits forever.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  AepOptions o;
  o.baseUrl = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  o.probeTimeout = std::chrono::seconds(100);
  auto client = std::make_shared<AepClient>(o);
  const auto begun = std::chrono::steady_clock::now();
  {
    AepClockProbe probe(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it connect
  }
  // Well below the probe's own limit: the stop request ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
  EXPECT_EQ(client->offset(), 0);
  ::close(fd);
}

// Concurrent signed requests share only the atomic offset; several may probe at once.
class AepConcurrency : public AepGatewayTest {};

TEST_F(AepConcurrency, ConcurrentRequestsShareTheOffset) {
  gw_->SetGatewayTime("5000");
  AepClient client(Options(), ScriptedClock({}, 1000).fn());
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::string firstError;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client.CreateCommand("k", "s", "m", "{}");
        if (r.ok()) {
          ++ok;
        } else {
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = r.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach) << firstError;
  EXPECT_EQ(client.offset(), 4000);
  EXPECT_GE(gw_->echoes(), 1);
  EXPECT_LE(gw_->echoes(), kThreads);
  for (const auto& r : gw_->requests()) EXPECT_EQ(r.header("timestamp"), "5000");
}

}  // namespace
}  // namespace tarvex::ctwing
