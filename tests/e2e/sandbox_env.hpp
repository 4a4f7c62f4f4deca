#pragma once
// The end-to-end environment: the sandbox (platform and CTWing emulators) and
// the built tarvex as child processes, an MQTT subscriber on the real broker
// and JSON calls to the sandbox's control interfaces.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/io_runtime.hpp"
#include "host/brokers/mqtt_client.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace tarvex::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, so the sandbox never reads half a document.
  std::string tmp = path + ".e2e.tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(tmp, path);
}

inline std::string Tail(const std::string& text, std::size_t n = 6000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

inline std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// One child process in its own process group, output to files. It dies with
// the test process (PDEATHSIG) and is stopped, group and all, when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out_file,
        const std::map<std::string, std::string>& extra_env = {})
      : out_file_(out_file) {
    // Everything the child needs is made before fork: the test process has threads.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!extra_env.count(kv.substr(0, kv.find('=')))) env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may win the race; both set the same group
    ::close(out);
    ::close(in);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_file_); }
  bool Running() {
    Reap(false);
    return pid_ > 0 && !status_;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The wait status once the process has ended within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    tarvex::testing::WaitUntil([&] { return Reap(false); }, timeout, 20ms);
    return status_;
  }

  // SIGTERM to the group, SIGKILL after a grace period; always reaped.
  void Stop(std::chrono::milliseconds grace = 10s) {
    if (pid_ <= 0) return;
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      if (!Wait(grace)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        Reap(true);
      }
    }
    // Anything the child left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
  }

 private:
  bool Reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) status_ = st;
    return status_.has_value();
  }

  std::string out_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// JSON over HTTP to one control interface; failures come back as null.
class Control {
 public:
  explicit Control(const std::string& base_url) : cli_(base_url) {
    cli_.set_connection_timeout(10s);
    cli_.set_read_timeout(120s);
    cli_.set_write_timeout(30s);
  }

  json Get(const std::string& path) { return Parse(cli_.Get(path)); }
  json Post(const std::string& path, const json& body = json::object()) {
    return Parse(cli_.Post(path, body.dump(), "application/json"));
  }

 private:
  static json Parse(const httplib::Result& r) {
    if (!r) return json();
    json j = json::parse(r->body, nullptr, false);
    if (j.is_discarded() || r->status != 200) return json();
    return j;
  }
  httplib::Client cli_;
};

struct Message {
  std::string topic;
  std::string payload;
};

// Subscribes on the real broker and keeps every message it is delivered.
class MqttSink {
 public:
  MqttSink(int port, const std::vector<std::string>& filters) {
    tarvex::host::MqttClientOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port;
    opts.keepAlive = std::chrono::seconds(30);
    client_ = tarvex::host::MqttClient::Make(io_.context(), opts);
    client_->OnMessage([this](const tarvex::host::MqttMessage& m) {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.push_back(Message{m.topic, m.payload});
    });
    client_->OnLost([this](const std::string&) { ok_ = false; });
    ok_ = Wait([&](auto done) { client_->Connect(done); });
    for (const auto& f : filters) ok_ = ok_ && Wait([&](auto done) { client_->Subscribe(f, 0, done); });
  }
  ~MqttSink() {
    std::promise<void> closed;
    client_->Disconnect(std::chrono::milliseconds(250), [&] { closed.set_value(); });
    closed.get_future().wait_for(std::chrono::seconds(5));
  }

  bool ok() const { return ok_; }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  std::vector<json> Points(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : Messages()) {
      if (m.topic == topic) out.push_back(json::parse(m.payload, nullptr, false));
    }
    return out;
  }

  // Starts an operation of the client with a completion and waits (20 s at
  // most) for it to succeed.
  template <class Start>
  static bool Wait(Start start) {
    auto outcome = std::make_shared<std::promise<tarvex::Error>>();
    auto result = outcome->get_future();
    start([outcome](tarvex::Error err) { outcome->set_value(std::move(err)); });
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready && !result.get();
  }

  static std::string RandomHex(int n) {
    static const char* digits = "0123456789abcdef";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(digits[rd() % 16]);
    return s;
  }

 private:
  tarvex::IoRuntime io_{1};  // before the client, which runs on it
  std::shared_ptr<tarvex::host::MqttClient> client_;
  std::mutex mu_;
  std::vector<Message> messages_;
  std::atomic<bool> ok_{true};
};

// Per test: a sandbox in a temp dir with its own project (so tests running at
// once on the same broker see only their own topics), an MQTT subscriber on
// data/<project>/# and logs/<project>/#, and tarvex started on demand.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = tarvex::testing::MqttPort();
    if (!port) GTEST_SKIP() << "TARVEX_TEST_MQTT_PORT is not set";
    auto node = FindOnPath("node");
    if (!node) GTEST_SKIP() << "node is not on PATH";
    sandbox_src_ = std::string(TARVEX_SOURCE_DIR) + "/sandbox";
    if (!std::filesystem::exists(sandbox_src_ + "/node_modules")) GTEST_SKIP() << "sandbox/node_modules is missing (npm ci)";
    tarvex_ = tarvex::testing::BuiltProgram("tarvex");
    ASSERT_TRUE(std::filesystem::exists(tarvex_)) << tarvex_;
    mqtt_port_ = *port;
    project_ = "e2e-" + MqttSink::RandomHex(10);
    dir_ = tmp_.path() + "/sb";

    std::vector<std::string> argv{*node,         sandbox_src_ + "/sandbox.js", "--dir", dir_, "--mqtt-port",
                                  std::to_string(mqtt_port_), "--project", project_, "--quiet"};
    for (const auto& a : SandboxArgs()) argv.push_back(a);
    sandbox_ = std::make_unique<Child>(argv, sandbox_src_, tmp_.path() + "/sandbox.out");
    const std::string ready_file = dir_ + "/ready.json";
    ASSERT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          if (!sandbox_->Running()) return true;
          ready_ = json::parse(ReadFile(ready_file), nullptr, false);
          return !ready_.is_discarded() && ready_.contains("controlUrl");
        },
        60s, 50ms))
        << "the sandbox did not start:\n"
        << sandbox_->Output();
    ASSERT_TRUE(sandbox_->Running()) << "the sandbox ended:\n" << sandbox_->Output();
    control_ = std::make_unique<Control>(ready_["controlUrl"].get<std::string>());
    pulsar_ = std::make_unique<Control>(ready_["pulsarControlUrl"].get<std::string>());

    sink_ = std::make_unique<MqttSink>(mqtt_port_, std::vector<std::string>{"data/" + project_ + "/#", "logs/" + project_ + "/#"});
    ASSERT_TRUE(sink_->ok()) << "no MQTT subscription on port " << mqtt_port_;
  }

  void TearDown() override {
    if (HasFailure() && tarvex_child_) {
      std::cerr << "---- tarvex output (tail) ----\n" << Tail(tarvex_child_->Output()) << "\n";
    }
    if (HasFailure() && sandbox_) std::cerr << "---- sandbox output (tail) ----\n" << Tail(sandbox_->Output()) << "\n";
    // Children first, while their directory still exists.
    tarvex_child_.reset();
    sandbox_.reset();
    sink_.reset();
  }

  // Extra sandbox flags for a fixture.
  virtual std::vector<std::string> SandboxArgs() const { return {}; }

  // Starts tarvex in the sandbox dir (it reads ./etc/config.yaml) and waits for its link.
  void StartTarvex(const std::map<std::string, std::string>& env = {}) {
    // Each process writes its own file, so a restarted one keeps its predecessor's lines.
    tarvex_outputs_.push_back(tmp_.path() + "/tarvex-" + std::to_string(tarvex_outputs_.size() + 1) + ".out");
    tarvex_child_ = std::make_unique<Child>(std::vector<std::string>{tarvex_}, dir_, tarvex_outputs_.back(), env);
    ASSERT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          json d = control_->Get("/driver");
          if (!tarvex_child_->Running()) return true;
          if (!d.is_object()) return false;
          for (const auto& c : d["connections"]) {
            if (c.value("open", false)) return true;
          }
          return false;
        },
        60s, 100ms))
        << "tarvex did not connect to the driver manager";
    ASSERT_TRUE(tarvex_child_->Running()) << "tarvex ended:\n" << tarvex_child_->Output();
  }

  // A driver-manager request; the answer's "response" (the driver's reply).
  json Send(const std::string& action, const json& data = nullptr) {
    json entry = control_->Post("/driver/" + action + "?wait=30000&timeoutMs=90000", data);
    return entry.is_object() ? entry["response"] : json();
  }

  // The topics with a consumer of the subscription at the push service.
  std::vector<std::string> ConsumerTopics() {
    std::vector<std::string> out;
    json c = pulsar_->Get("/consumers");
    if (c.is_object()) {
      for (const auto& x : c["consumers"]) out.push_back(x.value("topic", ""));
    }
    return out;
  }
  bool HasConsumer(const std::string& topic) {
    for (const auto& t : ConsumerTopics()) {
      if (t == "persistent://aep-msgpush/2000033629/" + topic) return true;
    }
    return false;
  }
  bool WaitConsumers(const std::vector<std::string>& topics, std::chrono::milliseconds timeout = 90s) {
    return tarvex::testing::WaitUntil(
        [&] {
          for (const auto& t : topics) {
            if (!HasConsumer(t)) return false;
          }
          return true;
        },
        timeout, 100ms);
  }

  std::string DataTopic(const std::string& node) const { return "data/" + project_ + "/" + node; }

  // Waits for at least n points of the node and returns them.
  std::vector<json> WaitPoints(const std::string& node, std::size_t n = 1, std::chrono::milliseconds timeout = 60s) {
    std::vector<json> pts;
    tarvex::testing::WaitUntil(
        [&] {
          pts = sink_->Points(DataTopic(node));
          return pts.size() >= n;
        },
        timeout, 50ms);
    return pts;
  }

  // The warning and error lines of every tarvex started in this test (the
  // first `max` of each), for failures a tail does not explain.
  std::string ProblemLines(std::size_t max = 200) const {
    std::string out;
    for (const auto& file : tarvex_outputs_) {
      std::istringstream in(ReadFile(file));
      std::size_t n = 0;
      out += "---- " + file + " ----\n";
      for (std::string line; std::getline(in, line) && n < max;) {
        if (line.find("warn") != std::string::npos || line.find("error") != std::string::npos ||
            line.find("失败") != std::string::npos || line.find("recover") != std::string::npos) {
          out += line + "\n";
          ++n;
        }
      }
    }
    return out;
  }

  json Document() { return json::parse(ReadFile(dir_ + "/config-document.json")); }
  void SetDocument(const json& doc) { WriteFile(dir_ + "/config-document.json", doc.dump(2)); }

  tarvex::testing::TempDir tmp_;
  std::string sandbox_src_, tarvex_, project_, dir_;
  int mqtt_port_ = 0;
  json ready_;
  std::unique_ptr<Child> sandbox_;
  std::unique_ptr<Child> tarvex_child_;
  std::vector<std::string> tarvex_outputs_;
  std::unique_ptr<Control> control_, pulsar_;
  std::unique_ptr<MqttSink> sink_;
};

}  // namespace tarvex::e2e
