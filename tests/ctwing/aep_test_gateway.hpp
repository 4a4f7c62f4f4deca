#pragma once
// A local HTTPS stand-in for the AEP gateway, with certificates made by the
// openssl command-line tool into a temporary directory.
#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ctwing/aep_core.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing::testing {

// Runs the openssl tool; fails the test on a non-zero exit.
inline void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tarvex::testing::RunProcess(argv, cwd, {}, std::chrono::seconds(60), /*clear_env=*/false);
  ASSERT_EQ(r.exit_code, 0) << "openssl failed: " << r.err;
}

// A CA and, on demand, server certificates for 127.0.0.1 signed by it.
class TestCa {
 public:
  TestCa(const tarvex::testing::TempDir& dir, std::string name)
      : tmp_(&dir), dir_(dir.path()), name_(std::move(name)) {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name_ + "-ca.key", "-out", name_ + "-ca.pem", "-days", "2", "-subj", "/CN=" + name_ + " test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            dir_);
  }
  std::string caFile() const { return dir_ + "/" + name_ + "-ca.pem"; }

  // Writes a certificate and key for 127.0.0.1; returns {cert, key} paths.
  std::pair<std::string, std::string> IssueServer(const std::string& server) const {
    const std::string base = name_ + "-" + server;
    tmp_->Write(base + ".ext",
                                        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
             "-out", base + ".csr", "-subj", "/CN=127.0.0.1"},
            dir_);
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", name_ + "-ca.pem", "-CAkey", name_ + "-ca.key",
             "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"},
            dir_);
    return {dir_ + "/" + base + ".pem", dir_ + "/" + base + ".key"};
  }

 private:
  const tarvex::testing::TempDir* tmp_;
  std::string dir_;
  std::string name_;
};

// What the gateway saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as they arrived
  std::string body;

  std::optional<std::string> header(const std::string& exactName) const {
    for (const auto& [k, v] : headers) {
      if (k == exactName) return v;
    }
    return std::nullopt;
  }
};

// The gateway: "/echo" answers with an optional x-ag-timestamp; every other path
// records the request and answers with the configured status and body.
class FakeGateway {
 public:
  FakeGateway(const std::string& certFile, const std::string& keyFile)
      : server_(certFile.c_str(), keyFile.c_str()) {
    if (!server_.is_valid()) {
      ADD_FAILURE() << "gateway TLS setup failed";
      return;
    }
    // Sanitizer builds on a loaded machine can take seconds per handshake.
    server_.set_read_timeout(120, 0);
    server_.set_write_timeout(120, 0);
    server_.Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++echoes_;
      if (gatewayTime_) res.set_header("x-ag-timestamp", *gatewayTime_);
      res.set_content("", "text/plain");
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      SeenRequest seen{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
          seen.headers.emplace_back(k, v);
        }
      }
      requests_.push_back(std::move(seen));
      res.status = status_;
      res.set_content(answer_, "application/json");
    };
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Get(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!tarvex::testing::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "gateway did not start";
    }
  }
  ~FakeGateway() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void SetGatewayTime(std::optional<std::string> t) {
    std::lock_guard lock(mu_);
    gatewayTime_ = std::move(t);
  }
  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  int echoes() const {
    std::lock_guard lock(mu_);
    return echoes_;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::optional<std::string> gatewayTime_;
  int echoes_ = 0;
  int status_ = 200;
  std::string answer_ = R"({"code":0,"msg":"ok","result":{"commandId":"674"}})";
  std::vector<SeenRequest> requests_;
};

// Local time as the test dictates: the queued values first, then a fixed value.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::deque<int64_t> next, int64_t after) : s_(std::make_shared<State>()) {
    s_->next = std::move(next);
    s_->after = after;
  }
  MillisClock fn() const {
    return [s = s_] {
      std::lock_guard lock(s->mu);
      if (s->next.empty()) return s->after;
      int64_t v = s->next.front();
      s->next.pop_front();
      return v;
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<int64_t> next;
    int64_t after = 0;
  };
  std::shared_ptr<State> s_;
};

// Certificates are made once for the whole suite: a trusted CA with a gateway
// certificate, and a second, unrelated CA with one of its own.
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  tarvex::testing::TempDir dir;
  TestCa trusted{dir, "trusted"};
  TestCa other{dir, "other"};
  std::pair<std::string, std::string> trustedServer = trusted.IssueServer("gw");
  std::pair<std::string, std::string> otherServer = other.IssueServer("gw");
};

class AepGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = &Certs::Get();
    gw_ = std::make_unique<FakeGateway>(certs_->trustedServer.first, certs_->trustedServer.second);
  }
  AepOptions Options() const {
    AepOptions o;
    o.baseUrl = gw_->baseUrl();
    o.caFile = certs_->trusted.caFile();
    // Generous limits: sanitizer builds on a loaded machine are slow.
    o.probeTimeout = std::chrono::seconds(120);
    o.requestTimeout = std::chrono::seconds(120);
    return o;
  }

  Certs* certs_ = nullptr;
  std::unique_ptr<FakeGateway> gw_;
};

}  // namespace tarvex::ctwing::testing
