// The websocket adapter against a real Beast server.
#include <gtest/gtest.h>

#include "common/io_runtime.hpp"
#include "host/ws_conn.hpp"
#include "link_fakes.hpp"

namespace tarvex::host {
namespace {

using namespace linktest;  // NOLINT

std::string UrlOf(const FakeManager& m, const std::string& path = "/driver/ws?x=1") {
  return "ws://127.0.0.1:" + std::to_string(m.port()) + path;
}

DialOptions QuietOptions(const std::shared_ptr<LineSink>& sink) {
  DialOptions o;
  o.std_logger = CaptureLogger(sink);
  o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

// Each case runs on a context and thread of the connection's own, and on a
// shared two-thread executor (as in the process).
class WsConn : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<IoRuntime> executor_ = GetParam() ? std::make_unique<IoRuntime>(2) : nullptr;
  FakeManager manager_;
  std::shared_ptr<LineSink> std_log_ = std::make_shared<LineSink>();

  DialOptions Options() {
    DialOptions o = QuietOptions(std_log_);
    if (executor_) o.io = &executor_->context();
    return o;
  }

  std::pair<std::shared_ptr<Conn>, std::shared_ptr<ServerConn>> Open() {
    auto c = DialWS(UrlOf(manager_), Options());
    EXPECT_TRUE(c.ok()) << c.error().message();
    auto s = manager_.Accept();
    EXPECT_NE(s, nullptr);
    return {c.ok() ? *c : nullptr, s};
  }
};

// Tests where a second thread acts on the same connection.
class WsConnConcurrency : public WsConn {};

std::string ExecutorName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shared" : "OwnThread"; }
INSTANTIATE_TEST_SUITE_P(Executors, WsConn, ::testing::Bool(), ExecutorName);
INSTANTIATE_TEST_SUITE_P(Executors, WsConnConcurrency, ::testing::Bool(), ExecutorName);

TEST_P(WsConn, ExchangesTextAndJson) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(s->target, "/driver/ws?x=1");
  ASSERT_FALSE(c->Write(kTextMessage, "hello"));
  EXPECT_EQ(s->Receive(), "hello");
  ASSERT_FALSE(c->WriteJson(nlohmann::json{{"b", "<"}, {"a", 1}}));
  EXPECT_EQ(s->Receive(), R"({"a":1,"b":"\u003c"})");
  ASSERT_TRUE(s->Send(R"({"k":[1,2]})"));
  auto m = c->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, kTextMessage);
  EXPECT_EQ(m->data, R"({"k":[1,2]})");
  ASSERT_TRUE(s->Send(R"({"k":true})"));
  nlohmann::json j;
  ASSERT_FALSE(c->ReadJson(j));
  EXPECT_EQ(j, (nlohmann::json{{"k", true}}));
}

TEST_P(WsConn, AfterCloseEveryOperationFailsWithoutTouchingTheNetwork) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  c->Close();
  EXPECT_TRUE(c->closed());
  ASSERT_TRUE(s->WaitClosed());
  EXPECT_FALSE(s->closed_by_frame());  // no closing handshake
  auto r = c->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "连接已主动关闭！");
  nlohmann::json j;
  EXPECT_EQ(c->ReadJson(j).message(), "连接已主动关闭！");
  EXPECT_EQ(c->Write(kTextMessage, "x").message(), "连接已主动关闭！");
  EXPECT_EQ(c->WriteJson(nlohmann::json(1)).message(), "连接已主动关闭！");
  EXPECT_EQ(manager_.connections(), 1);  // no redial
  c->Close();                            // a second close is quiet
  EXPECT_TRUE(std_log_->lines().empty());
}

TEST_P(WsConnConcurrency, ReadRedialsOnceAfterALostConnection) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  auto read = std::async(std::launch::async, [c = c] { return c->Read(); });
  s->Drop();
  auto again = manager_.Accept();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->target, "/driver/ws?x=1");  // the stored URL
  ASSERT_TRUE(again->Send("after redial"));
  auto m = read.get();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "after redial");
  // The new connection is the one in use now.
  ASSERT_FALSE(c->Write(kTextMessage, "on the new link"));
  EXPECT_EQ(again->Receive(), "on the new link");
}

TEST_P(WsConn, FailedRedialReturnsTheFirstError) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  manager_.SetMode(FakeManager::Mode::kReject);
  s->Drop();
  auto m = c->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("websocket: ", 0), 0u);
  EXPECT_EQ(m.error().message().find("bad handshake"), std::string::npos) << m.error().message();
  EXPECT_EQ(manager_.handshakes(), 2);  // exactly one redial
}

TEST_P(WsConnConcurrency, CloseFromAnotherThreadEndsABlockedReadWithoutRedial) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  auto read = std::async(std::launch::async, [c = c] { return c->Read(); });
  std::this_thread::sleep_for(20ms);  // let the read block (the outcome is the same if it has not)
  c->Close();
  auto m = read.get();
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(manager_.connections(), 1);
}

TEST_P(WsConn, RawReadDoesNotRedial) {
  auto [c, s] = Open();
  ASSERT_TRUE(c && s);
  s->Drop();
  auto m = c->ReadMessage();
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(manager_.connections(), 1);
}

TEST_P(WsConn, DialFailures) {
  manager_.SetMode(FakeManager::Mode::kReject);
  auto declined = DialWS(UrlOf(manager_), Options());
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().message(), "websocket: bad handshake, status 403");

  manager_.SetMode(FakeManager::Mode::kSilent);
  auto opts = Options();
  opts.handshake_timeout = 200ms;
  auto silent = DialWS(UrlOf(manager_), opts);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "websocket: handshake timed out");

  auto bad = DialWS("http://127.0.0.1:1/", Options());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "malformed ws URL");

  // A port nothing listens on (the manager's acceptor port, closed after use).
  int port = 0;
  {
    FakeManager gone;
    port = gone.port();
  }
  auto refused = DialWS("ws://127.0.0.1:" + std::to_string(port) + "/", Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error().message();
}

TEST(WsProxy, ProxyFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::optional<std::string> proxy;
  };
  const std::string p = "http://proxy:3128";
  const std::vector<Case> cases = {
      {{}, "iot-gateway", std::nullopt},
      {{{"HTTP_PROXY", p}}, "iot-gateway", p},
      {{{"http_proxy", p}}, "iot-gateway", p},
      {{{"HTTP_PROXY", ""}, {"http_proxy", p}}, "iot-gateway", p},
      {{{"HTTPS_PROXY", p}}, "iot-gateway", std::nullopt},  // ws:// is plain HTTP
      {{{"HTTP_PROXY", p}}, "127.0.0.1", std::nullopt},
      {{{"HTTP_PROXY", p}}, "localhost", std::nullopt},
      {{{"HTTP_PROXY", p}}, "::1", std::nullopt},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, "iot-gateway", std::nullopt},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com, iot-gateway"}}, "iot-gateway", std::nullopt},
      {{{"HTTP_PROXY", p}, {"no_proxy", "corp.local"}}, "gw.corp.local", std::nullopt},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", ".corp.local"}}, "corp.local", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "xcorp.local"}}, "corp.local", p},
      {{{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, "iot-gateway", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyFor(c.host, env, "80"), c.proxy) << c.host;
  }
}

TEST(WsProxy, TunnelsThroughAnHttpProxy) {
  FakeManager proxy;  // answers CONNECT, then the handshake on the same socket
  auto sink = std::make_shared<LineSink>();
  DialOptions o;
  o.std_logger = CaptureLogger(sink);
  const std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  o.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return proxy_url;
    return std::nullopt;
  };
  // The target name is never resolved here: the proxy reaches it.
  auto c = DialWS("ws://manager.invalid:8080/driver/ws?connInfo=ab&format=hex", o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = proxy.Accept();
  ASSERT_NE(s, nullptr);
  auto connects = proxy.connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].first, "manager.invalid:8080");
  EXPECT_EQ(connects[0].second, "Basic dXNlcjpwdw==");
  EXPECT_EQ(s->target, "/driver/ws?connInfo=ab&format=hex");
  EXPECT_EQ(s->host, "manager.invalid:8080");
  ASSERT_FALSE((*c)->Write(kTextMessage, "via proxy"));
  EXPECT_EQ(s->Receive(), "via proxy");
}

}  // namespace
}  // namespace tarvex::host
