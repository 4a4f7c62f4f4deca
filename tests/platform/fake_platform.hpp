#pragma once
// A local stand-in for the platform's REST API: records every request and answers
// from a route function the test sets.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::platform::testing {

struct Seen {
  std::string method;
  std::string target;  // as sent: escaped path and raw query
  std::string path;    // decoded
  httplib::Headers headers;
  httplib::Params params;  // decoded query
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string("<absent>") : it->second;
  }
  std::string RawQuery() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  std::string RawPath() const { return target.substr(0, target.find('?')); }
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
};

class FakePlatform {
 public:
  using Route = std::function<Reply(const Seen&)>;

  FakePlatform() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, req.path, req.headers, req.params, req.body};
      Route route;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        route = seen.path == "/core/auth/token" ? token_ : route_;
      }
      Reply r = route(seen);
      res.status = r.status;
      if (!r.body.empty() || !r.content_type.empty()) res.set_content(r.body, r.content_type.c_str());
      if (r.content_type.empty()) res.headers.erase("Content-Type");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitRunning(server_);
  }

  // The socket listens from bind on; stop() only works once the accept loop runs.
  static void WaitRunning(httplib::Server& server) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakePlatform() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // Answers of the token endpoint; a fixed token valid far into the future by default.
  void OnToken(Route route) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(route);
  }
  void OnToken(Reply reply) {
    OnToken([reply](const Seen&) { return reply; });
  }
  // Answers of every other path; "{}" as JSON by default.
  void OnRequest(Route route) {
    std::lock_guard<std::mutex> lock(mu_);
    route_ = std::move(route);
  }
  void OnRequest(Reply reply) {
    OnRequest([reply](const Seen&) { return reply; });
  }

  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<Seen> TokenRequests() { return Filter(true); }
  std::vector<Seen> Requests() { return Filter(false); }  // everything but token requests
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  std::vector<Seen> Filter(bool token) {
    std::vector<Seen> out;
    for (auto& s : All()) {
      if ((s.path == "/core/auth/token") == token) out.push_back(s);
    }
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Route token_ = [](const Seen&) { return Reply{200, "application/json", R"({"token":"tok-1","expiresAt":4102444800})"}; };
  Route route_ = [](const Seen&) { return Reply{}; };
};

}  // namespace tarvex::platform::testing
