// The script service going silent (connected, answering nothing), against a
// real gRPC server behind a relay: every call carries the deadline
// script.timeoutSeconds (10 s by default, 1 s here), and so ends with
// DeadlineExceeded, also when the connection's own set-up is never answered.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "ctwing/script_client.hpp"
#include "script.grpc.pb.h"
#include "support/silent_relay.hpp"

namespace tarvex::ctwing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room for a loaded machine; far below a call that waits for ever.
constexpr auto kSlack = 15s;
constexpr auto kDeadline = 1s;
// For the calls that must succeed, on a machine however loaded.
constexpr auto kGenerous = 60s;

class Echo final : public script::ScriptService::Service {
  grpc::Status Run(grpc::ServerContext*, const script::Request* req, script::Response* resp) override {
    resp->set_status(true);
    resp->set_result(req->content());
    return grpc::Status::OK;
  }
};

class ScriptSilence : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  std::shared_ptr<RpcScriptHandler> Through(tarvex::testing::SilentRelay& relay) {
    std::string err;
    EXPECT_TRUE(relay.Start(&err)) << err;
    auto logger = std::make_shared<spdlog::logger>("script-silence");  // no sinks: quiet
    auto h = newScript(Cancel::Root(), logger, reqScript{"127.0.0.1", relay.port(), "nodejs"});
    h->SetTimeout(kDeadline);
    EXPECT_FALSE(h->Start());
    return h;
  }
  static scriptConfig Script(const std::string& content) {
    scriptConfig c;
    c.Input = {{"topic", "t"}};
    c.Content = content;
    return c;
  }
  // A call that must end by its deadline; how long it took.
  static Clock::duration TimedOutCall(RpcScriptHandler& h) {
    const auto begun = Clock::now();
    auto r = h.Handler(Cancel::Root(), Script("x"));
    const auto took = Clock::now() - begun;
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().message();
      EXPECT_TRUE(r.error().transient()) << "a later attempt may succeed";
    }
    return took;
  }

  Echo service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ScriptSilence, ACallToAServiceThatFellSilentEndsAtItsDeadline) {
  tarvex::testing::SilentRelay relay("127.0.0.1", port_);
  auto h = Through(relay);
  h->SetTimeout(kGenerous);
  auto ok = h->Handler(Cancel::Root(), Script("before"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  relay.Silence();
  h->SetTimeout(kDeadline);

  for (int i = 0; i < 2; ++i) {  // each call on the silent connection, not just the first
    const auto took = TimedOutCall(*h);
    EXPECT_GE(took, kDeadline * 8 / 10);
    EXPECT_LT(took, kDeadline + kSlack);
  }
  // Once the path answers again, calls go through on the same connection.
  relay.Resume();
  h->SetTimeout(kGenerous);
  auto after = h->Handler(Cancel::Root(), Script("after"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.value(), "after");
}

// The connection falls silent for good while a new one would be answered: the
// call that waited its whole deadline with nothing coming back on the
// connection retires it, and the next call dials anew and is answered.
TEST_F(ScriptSilence, AConnectionSilentForACallsWholeDeadlineIsDialledAnew) {
  tarvex::testing::SilentRelay relay("127.0.0.1", port_);
  auto h = Through(relay);
  h->SetTimeout(kGenerous);
  ASSERT_TRUE(h->Handler(Cancel::Root(), Script("before")).ok());
  const auto dialled = h->Generation();
  relay.SilenceOpen();
  h->SetTimeout(kDeadline);
  (void)TimedOutCall(*h);
  h->SetTimeout(kGenerous);
  auto after = h->Handler(Cancel::Root(), Script("after"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.value(), "after");
  EXPECT_GT(h->Generation(), dialled);
}

// The TCP connection is accepted but the HTTP/2 set-up is never answered: the
// channel stays connecting, and the call's deadline bounds the wait.
TEST_F(ScriptSilence, AServiceSilentFromTheStartEndsTheCallAtItsDeadline) {
  tarvex::testing::SilentRelay relay("127.0.0.1", port_, {.silentFromStart = true});
  auto h = Through(relay);
  EXPECT_LT(TimedOutCall(*h), kDeadline + kSlack);
  EXPECT_GE(relay.accepted(), 1);
}

}  // namespace
}  // namespace tarvex::ctwing
