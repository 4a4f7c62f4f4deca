// TLS to the brokers against a mosquitto and a rabbitmq-server of the test's
// own, with a certificate authority the test makes: the right CA connects, a
// wrong CA or a wrong name fails with one line naming the address and the
// reason, and no credential shows in it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <future>
#include <set>
#include <vector>

#include "host/brokers/amqp.hpp"
#include "host/brokers/mqtt.hpp"
#include "support/broker_process.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;

constexpr const char* kPassword = "s3cret-Broker-Pass";

// A connection that must be refused, and why.
struct Refusal {
  const char* name;
  std::string host;
  int port;
  BrokerTls tls;
  std::string reason;
};

// A refused connection: one line, starting with the address tried, naming the
// reason, without the password.
void ExpectRefusal(const Error& err, const std::string& head, const std::string& reason) {
  const std::string msg = err.message();
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_NE(msg.find(reason), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
}

BrokerTls Tls(const std::string& ca) {
  BrokerTls tls;
  tls.enabled = true;
  tls.caFile = ca;
  return tls;
}

// One CA and one mosquitto with TLS listeners for the whole suite.
class MqttTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    std::string why;
    if (auto pki = testing::MakeTestPki(dir_->path() + "/pki", &why)) {
      pki_ = new TestPki(*pki);
      broker_ = new testing::MosquittoProcess(dir_->path() + "/mosquitto", pki_);
      if (!broker_->Start()) why = "mosquitto did not start: " + broker_->Log();
    }
    setup_error_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete pki_;
    delete setup_error_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_->empty()) << *setup_error_; }

  static testing::TempDir* dir_;
  static TestPki* pki_;
  static testing::MosquittoProcess* broker_;
  static std::string* setup_error_;
};
testing::TempDir* MqttTls::dir_ = nullptr;
TestPki* MqttTls::pki_ = nullptr;
testing::MosquittoProcess* MqttTls::broker_ = nullptr;
std::string* MqttTls::setup_error_ = nullptr;

TEST_F(MqttTls, TheRightCaConnectsAndQos1PublishesArrive) {
  auto sub = NewMqtt("127.0.0.1", broker_->port(), "", "");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  std::mutex mu;
  std::set<std::string> got;
  ASSERT_FALSE(sub.value()->Message("tls/#", [&](host::Mqtt&, const host::MqttMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    got.insert(m.payload);
  }));

  struct Way {
    const char* name;
    std::string host;
    int port;
    BrokerTls tls;
  };
  BrokerTls no_name_check = Tls(pki_->ca);
  no_name_check.hostnameVerification = false;
  BrokerTls beside_system_roots = Tls("");
  beside_system_roots.extraCaFile = pki_->ca;
  BrokerTls client_cert = Tls(pki_->ca);
  client_cert.certFile = pki_->clientCert;
  client_cert.keyFile = pki_->clientKey;
  const Way ways[] = {
      {"own CA", "localhost", broker_->tlsPort(), Tls(pki_->ca)},
      {"system roots and tls.caFile", "localhost", broker_->tlsPort(), beside_system_roots},
      {"address without the name check", "127.0.0.1", broker_->tlsPort(), no_name_check},
      {"client certificate", "localhost", broker_->clientCertPort(), client_cert},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto pub = NewMqtt(way.host, way.port, "u", kPassword, MqttOptions{way.tls});
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_FALSE(pub.value()->Send(std::string("tls/") + way.name, way.name, 1));
    pub.value()->Close();
  }
  EXPECT_TRUE(testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return got.size() == std::size(ways); }, 10s));
}

TEST_F(MqttTls, RefusalsNameTheAddressAndTheReason) {
  BrokerTls no_ca = Tls("");  // the system roots alone do not know the test CA
  const Refusal rows[] = {
      // The broker sends its CA along: a client that does not trust it says so.
      {"wrong CA", "localhost", broker_->tlsPort(), Tls(pki_->otherCa),
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"system roots", "localhost", broker_->tlsPort(), no_ca,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"wrong name", "127.0.0.1", broker_->tlsPort(), Tls(pki_->ca), "certificate verify failed: IP address mismatch"},
      {"no client certificate", "localhost", broker_->clientCertPort(), Tls(pki_->ca), "TLS: "},
      {"plain listener", "localhost", broker_->port(), Tls(pki_->ca), "TLS handshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = NewMqtt(row.host, row.port, "u", kPassword, MqttOptions{row.tls});
    ASSERT_FALSE(res.ok());
    ExpectRefusal(res.error(), "消息队列连接错误,ssl://" + row.host + ":" + std::to_string(row.port) + ": ", row.reason);
  }
}

// A relay that speaks nothing newer than TLS 1.1 in front of the broker: a
// client that took TLS 1.1 would get through to it; this one is refused in
// the handshake.
TEST_F(MqttTls, ABrokerOfferingOnlyTls11IsRefused) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || testing::RunProcess({"/bin/sh", "-c", "command -v node"}, "", {{"PATH", path}}, 10s)
                                 .exit_code != 0) {
    GTEST_SKIP() << "node is not on PATH";
  }
  const int port = testing::FreePort();
  const std::string relay =
      "const [port, target, key, cert] = process.argv.slice(1);"
      "const fs = require('fs'), net = require('net');"
      "require('tls').createServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert), minVersion: 'TLSv1.1',"
      " maxVersion: 'TLSv1.1', ciphers: 'DEFAULT:@SECLEVEL=0'}, (c) => {"
      " const u = net.connect(Number(target), '127.0.0.1'); c.pipe(u); u.pipe(c);"
      " c.on('error', () => u.destroy()); u.on('error', () => c.destroy()); })"
      ".listen(Number(port), '127.0.0.1');";
  testing::Spawned server({"/usr/bin/env", "node", "-e", relay, std::to_string(port), std::to_string(broker_->port()),
                           pki_->serverKey, pki_->serverCert},
                          {{"PATH", path}}, dir_->path() + "/tls11-relay.out");
  ASSERT_TRUE(testing::WaitListening(port, 30s));
  auto res = NewMqtt("localhost", port, "u", kPassword, MqttOptions{Tls(pki_->ca)});
  ASSERT_FALSE(res.ok()) << "connected over TLS 1.1";
  ExpectRefusal(res.error(), "消息队列连接错误,ssl://localhost:" + std::to_string(port) + ": ", "TLS");
}

// A rabbitmq-server node of the test's own with a TLS listener (starting one
// takes a while, so one test does everything that needs it).
TEST(OwnRabbit, TlsToTheRightCaWithConfirmsAndRefusalsSayWhy) {
  if (!std::getenv("TARVEX_TEST_AMQP_PORT")) GTEST_SKIP() << "no RabbitMQ in this run";
  testing::TempDir dir;
  std::string why;
  auto pki = testing::MakeTestPki(dir.path() + "/pki", &why);
  ASSERT_TRUE(pki) << why;
  testing::RabbitProcess broker(dir.path() + "/rabbit", "tls-user", kPassword, &*pki);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  AmqpOptions opts;
  opts.tls = Tls(pki->ca);
  opts.confirm = true;
  auto consumer = NewAmqp("localhost", broker.tlsPort(), "tls-user", kPassword, "/", opts);
  ASSERT_TRUE(consumer.ok()) << consumer.error().message();
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_FALSE(consumer.value()->Message("it.tls", "routed.#", "it-tls-q", [&](const AmqpDelivery& d) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(d.body);
  }));
  auto sender = NewAmqp("localhost", broker.tlsPort(), "tls-user", kPassword, "/", opts);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  Amqp& c = *sender.value();
  // Confirmed: the broker has it.
  EXPECT_FALSE(c.Send("it.tls", "routed.1", "first"));
  // No queue takes it: returned, a failed publish to be tried again.
  Error returned = c.Send("it.tls", "nowhere", "lost");
  EXPECT_TRUE(returned.transient());
  EXPECT_EQ(returned.message(), "RabbitMQ退回消息,312 NO_ROUTE");
  // A missing exchange closes the channel; the next publish opens another.
  Error missing = c.Send("no-such-exchange", "k", "x");
  EXPECT_TRUE(missing.transient());
  EXPECT_NE(missing.message().find("404"), std::string::npos) << missing.message();
  std::promise<Error> async;
  c.SendAsync("it.tls", "routed.2", "second", [&](Error e) { async.set_value(std::move(e)); });
  EXPECT_FALSE(async.get_future().get());
  EXPECT_TRUE(testing::WaitUntil([&] { std::lock_guard<std::mutex> lk(mu); return got.size() == 2; }, 20s));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  }

  const Refusal rows[] = {
      {"wrong CA", "localhost", broker.tlsPort(), Tls(pki->otherCa),
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"wrong name", "127.0.0.1", broker.tlsPort(), Tls(pki->ca), "certificate verify failed: IP address mismatch"},
      {"plain listener", "localhost", broker.port(), Tls(pki->ca), "TLS handshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AmqpOptions refused;
    refused.tls = row.tls;
    refused.connect_timeout = 10s;
    auto res = NewAmqp(row.host, row.port, "tls-user", kPassword, "/", refused);
    ASSERT_FALSE(res.ok());
    ExpectRefusal(res.error(), "创建Amqp连接错误,amqps://" + row.host + ":" + std::to_string(row.port) + ": ",
                  row.reason);
  }
}

}  // namespace
}  // namespace tarvex::host
