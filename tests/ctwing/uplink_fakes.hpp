#pragma once
// Fakes for the uplink tests: an App that records log lines and points, and an
// in-process gRPC script service whose script text says how to answer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <spdlog/logger.h>

#include "ctwing/registries.hpp"
#include "driver_fakes.hpp"
#include "host/contract.hpp"
#include "host/publish/point_publisher.hpp"
#include "script.grpc.pb.h"

namespace tarvex::ctwing::testing {

// An App that records the logger's lines and every point handed to WritePoints.
// WritePoints fails for node ids in failFor and throws for node ids in throwFor.
class PointApp final : public host::App {
 public:
  PointApp() : sink_(std::make_shared<RecordingSink>()), logger_(std::make_shared<spdlog::logger>("uplink", sink_)) {
    logger_->set_level(spdlog::level::trace);
  }

  std::vector<LogLine> Lines() { return sink_->Lines(); }
  std::vector<host::Point> Points() {
    std::lock_guard<std::mutex> lk(mu_);
    return points_;
  }
  std::size_t PointCount() { return count_.load(); }
  void SetDrain(host::Drain* d) { drain_ = d; }

  platform::Client& ApiClient() override { std::abort(); }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const nlohmann::json&) override {}
  Error RunLog(const host::Log&) override { return Error(); }
  Error UpdateNode(const std::string&, const nlohmann::json&) override { return Error(); }
  Error WriteEvent(const host::Event&) override { return Error(); }
  Error WritePoints(const host::Point& point) override {
    for (const auto& id : throwFor) {
      if (id == point.id) throw std::runtime_error("injected fault for " + id);
    }
    for (const auto& id : failFor) {
      if (id == point.id) return Error::Of("数据有空值");
    }
    if (keepPoints) {
      std::lock_guard<std::mutex> lk(mu_);
      points_.push_back(point);
    }
    count_.fetch_add(1);  // after the point is kept: a waiter on the count finds it in Points()
    return Error();
  }
  // The first refuseNext publishes are refused (transiently); with
  // deferPublishes the others wait for CompleteDeferred.
  // The observer hears the fields as the real encoding reports them.
  void WritePointsAsync(const host::Point& point, std::function<void(Error)> done,
                        host::FieldObserver* observer = nullptr) override {
    if (observer) (void)host::EncodePoint(point, 0, nullptr, observer);
    Error refused;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (refuseNext > 0) {
        --refuseNext;
        ++refused_;
        refused = Error::Transient("refused for the test");
      } else if (deferPublishes) {
        deferred_.emplace_back(point, std::move(done));
        return;
      }
    }
    if (refused) return done(refused);
    done(WritePoints(point));
  }
  // Completes the deferred publishes as WritePoints would; returns how many.
  std::size_t CompleteDeferred() {
    std::vector<std::pair<host::Point, std::function<void(Error)>>> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      batch.swap(deferred_);
    }
    for (auto& [point, done] : batch) done(WritePoints(point));
    return batch.size();
  }
  void RefuseNext(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    refuseNext = n;
  }
  int Refused() {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
  }
  host::Drain* ShutdownDrain() override { return drain_; }

  std::vector<std::string> failFor;
  std::vector<std::string> throwFor;
  // Off: only count the points (a run of many reports need not hold them all).
  bool keepPoints = true;
  std::atomic<bool> deferPublishes{false};

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mu_;
  std::vector<host::Point> points_;
  std::atomic<std::size_t> count_{0};
  host::Drain* drain_ = nullptr;
  int refuseNext = 0;  // guarded by mu_
  int refused_ = 0;    // guarded by mu_
  std::vector<std::pair<host::Point, std::function<void(Error)>>> deferred_;  // guarded by mu_
};

// Script service. Script texts understood:
//   "echo"                 result = the request's input
//   "ok:<text>"            result = text
//   "fail:<text>"          status false, info = text
//   "slow:<ms>:<text>"     waits ms (or until the call is cancelled), then result = text
//   "slowif:<marker>:<ms>:<text>"  the same, only for inputs that contain marker
//   "hang:<n>:<text>"      the first n calls never answer (until the caller gives
//                          up), later ones result = text
//   "unavailable:<name>:<text>"  UNAVAILABLE while Break(name) is on, else result = text
//   "stuck:<name>:<text>"  while Break(name) is on never answers (until the caller
//                          gives up), else result = text
//   "points"               result = the "points" member of the report itself
//   "bypayload"            by a marker in the input: "@fail" fails the script,
//                          "@bad" answers {}, "@ghost" an unknown device,
//                          "@dev3" device dev3, anything else device dev1
// It counts the calls running at once and the most ever seen.
class ScriptService final : public script::ScriptService::Service {
 public:
  grpc::Status Run(grpc::ServerContext* ctx, const script::Request* req, script::Response* resp) override {
    const int now = running_.fetch_add(1) + 1;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    calls_.fetch_add(1);
    if (keepInputs) {
      std::lock_guard<std::mutex> lk(mu_);
      inputs_.push_back(req->input());
    }
    const std::string& c = req->content();
    grpc::Status status = grpc::Status::OK;
    if (c == "echo") {
      resp->set_status(true);
      resp->set_result(req->input());
    } else if (c.rfind("ok:", 0) == 0) {
      resp->set_status(true);
      resp->set_result(c.substr(3));
    } else if (c.rfind("fail:", 0) == 0) {
      resp->set_status(false);
      resp->set_info(c.substr(5));
    } else if (c == "points") {
      const auto in = nlohmann::json::parse(req->input(), nullptr, false);
      const auto report = in.is_object() && in.value("payload", nlohmann::json()).is_string()
                              ? nlohmann::json::parse(in["payload"].get<std::string>(), nullptr, false)
                              : nlohmann::json();
      resp->set_status(true);
      resp->set_result(report.is_object() && report.contains("points") ? report["points"].dump() : "[]");
    } else if (c == "bypayload") {
      const std::string& in = req->input();
      resp->set_status(in.find("@fail") == std::string::npos);
      if (!resp->status()) {
        resp->set_info("script failed for the test");
      } else if (in.find("@bad") != std::string::npos) {
        resp->set_result("{}");
      } else {
        const char* dev = in.find("@ghost") != std::string::npos ? "ghost"
                          : in.find("@dev3") != std::string::npos ? "dev3"
                                                                   : "dev1";
        resp->set_result(std::string(R"([{"id":")") + dev + R"(","values":{"temp":1}}])");
      }
    } else if (c.rfind("hang:", 0) == 0) {
      const auto colon = c.find(':', 5);
      const int n = std::stoi(c.substr(5, colon - 5));
      if (hung_.fetch_add(1) < n) {
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
      } else {
        resp->set_status(true);
        resp->set_result(c.substr(colon + 1));
      }
    } else if (c.rfind("unavailable:", 0) == 0 || c.rfind("stuck:", 0) == 0) {
      const auto c1 = c.find(':');
      const auto c2 = c.find(':', c1 + 1);
      const std::string name = c.substr(c1 + 1, c2 - c1 - 1);
      if (!Broken(name)) {
        resp->set_status(true);
        resp->set_result(c.substr(c2 + 1));
      } else if (c[0] == 'u') {
        status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broken for the test");
      } else {
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
      }
    } else if (c.rfind("slowif:", 0) == 0) {
      const auto c1 = c.find(':', 7);
      const auto c2 = c.find(':', c1 + 1);
      const std::string marker = c.substr(7, c1 - 7);
      const int ms = req->input().find(marker) != std::string::npos ? std::stoi(c.substr(c1 + 1, c2 - c1 - 1)) : 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      resp->set_status(true);
      resp->set_result(c.substr(c2 + 1));
    } else if (c.rfind("slow:", 0) == 0) {
      const auto colon = c.find(':', 5);
      const int ms = std::stoi(c.substr(5, colon - 5));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      resp->set_status(true);
      resp->set_result(c.substr(colon + 1));
    }
    running_.fetch_sub(1);
    return status;
  }

  // Off: only count the calls (a run of many reports need not hold every input).
  std::atomic<bool> keepInputs{true};

  int Peak() const { return peak_.load(); }
  int Calls() const { return calls_.load(); }
  // Switches the scripts named name ("unavailable:", "stuck:") to failing or back.
  void Break(const std::string& name, bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    if (on) {
      broken_.insert(name);
    } else {
      broken_.erase(name);
    }
  }
  bool Broken(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    return broken_.count(name) > 0;
  }
  std::vector<std::string> Inputs() {
    std::lock_guard<std::mutex> lk(mu_);
    return inputs_;
  }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> calls_{0};
  std::atomic<int> hung_{0};
  std::mutex mu_;
  std::vector<std::string> inputs_;
  std::set<std::string> broken_;  // guarded by mu_
};

// The service on a free port of 127.0.0.1, with a started client in a slot.
class ScriptServer {
 public:
  ScriptServer() {
    Listen("127.0.0.1:0");
    client_ = newScript(Cancel::Root(), nullptr, reqScript{"127.0.0.1", port_, ""});
    started_ = server_ != nullptr && !client_->Start();
    slot_.Replace(client_);
  }
  ~ScriptServer() {
    client_->Stop();
    Down();
  }

  // The service goes away (calls in flight fail), and comes back on the same port.
  void Down() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
      server_.reset();
    }
  }
  bool Up() {
    Listen("127.0.0.1:" + std::to_string(port_));
    return server_ != nullptr;
  }

  bool started() const { return started_; }
  ScriptService& service() { return service_; }
  ScriptClientSlot& slot() { return slot_; }
  RpcScriptHandler& client() { return *client_; }

 private:
  void Listen(const std::string& address) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service_);
    // Enough threads that the in-flight bound, not the server, limits concurrency.
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 64);
    server_ = b.BuildAndStart();
    if (server_) port_ = port;
  }

  ScriptService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<RpcScriptHandler> client_;
  ScriptClientSlot slot_;
  bool started_ = false;
};

// Registers one device: deviceCustomID -> node id -> RTU with tags of these ids.
inline void AddDevice(Registries& reg, const std::string& customId, const std::string& nodeId,
                      const std::vector<std::string>& tagIds) {
  auto rtu = std::make_shared<RTU>();
  rtu->ModelId = "m1";
  rtu->NodeId = nodeId;
  rtu->NodeDriverSettings.DeviceCustomID = customId;
  auto tags = std::make_shared<TagList>();
  for (std::size_t i = 0; i < tagIds.size(); ++i) {
    const nlohmann::json tag{{"id", tagIds[i]}, {"name", tagIds[i] + "#" + std::to_string(i)}};
    tags->push_back(DecodeConfigTag(tag.dump()).value());
  }
  rtu->Tags = std::move(tags);
  EditTable(reg, [&](DeviceTable& t) {
    t.DeviceCustomID2nodeID.Store(customId, nodeId);
    t.RTUMap.Store(nodeId, std::shared_ptr<const RTU>(std::move(rtu)));
  });
}

}  // namespace tarvex::ctwing::testing
