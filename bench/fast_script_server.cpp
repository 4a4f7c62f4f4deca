// A script service that answers every Run at once with one device and four
// values, for load tests where the real script service would be the bottleneck.
// The device id, the report's sequence number and its publish time are taken
// from the report the generated load carries ("IMEI", "benchSeq",
// "benchSentUs"), so points spread over the devices and every one can be
// traced downstream:
//   [{"id":"<IMEI>","values":{"temperature":23.5,"humidity":2048,"seq":<n>,"sentUs":<us>},"time":0}]
//
//   fast_script_server [--port N] [--hang-seconds S] [--control FILE]
//     prints its port on the first line; SIGTERM or SIGINT stops it and prints {"calls":N,"hung":N,"failed":N}
//     on the next. SIGUSR1 makes the next call hang: it is answered only after S seconds (default 60, past
//     the driver's call deadline), or at the stop.
//     --control FILE: rules, one a line, "fail MARKER" or "hang MARKER". A call whose script text contains
//     MARKER is answered UNAVAILABLE (fail) or held for S seconds (hang). The file is read again within
//     100 ms of a change; no file or an empty one means every call is answered at once.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <grpcpp/grpcpp.h>

#include "script.grpc.pb.h"

namespace {

// The text after `key` in the input, up to the next quote (escaped or not).
std::string_view TextAfter(std::string_view in, std::string_view key) {
  std::size_t p = in.find(key);
  if (p == std::string_view::npos) return {};
  p += key.size();
  std::size_t end = p;
  while (end < in.size() && in[end] != '"' && in[end] != '\\') ++end;
  return in.substr(p, end - p);
}

// The digits after `key` in the input.
std::string_view DigitsAfter(std::string_view in, std::string_view key) {
  std::size_t p = in.find(key);
  if (p == std::string_view::npos) return {};
  p += key.size();
  std::size_t end = p;
  while (end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
  return in.substr(p, end - p);
}

enum class Fault { kNone, kFail, kHang };

struct Rule {
  Fault fault;
  std::string marker;
};

// The rules of a control file; lines that are neither "fail X" nor "hang X" are skipped.
std::vector<Rule> ReadRules(const char* path) {
  std::vector<Rule> rules;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return rules;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
    Fault fault = Fault::kNone;
    if (l.starts_with("fail ")) fault = Fault::kFail;
    else if (l.starts_with("hang ")) fault = Fault::kHang;
    if (fault == Fault::kNone || l.size() <= 5) continue;
    rules.push_back({fault, std::string(l.substr(5))});
  }
  std::fclose(f);
  return rules;
}

class FastService final : public script::ScriptService::CallbackService {
 public:
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> hung{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> hang_next{false};

  void SetRules(std::vector<Rule> rules) {
    std::lock_guard<std::mutex> lk(rules_mu_);
    rules_ = std::move(rules);
    have_rules_ = !rules_.empty();
  }

  // Answers the held calls whose time has come (all of them when `all`).
  void ReleaseHeld(bool all) {
    std::deque<Held> due;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!held_.empty() && (all || held_.front().until <= now)) {
        due.push_back(held_.front());
        held_.pop_front();
      }
    }
    for (auto& h : due) h.reactor->Finish(grpc::Status::OK);
  }

  std::chrono::seconds hang_for{60};

 private:
  // The fault of the first rule whose marker the script holds; the lock only while rules exist.
  Fault FaultFor(std::string_view content) {
    if (!have_rules_.load(std::memory_order_acquire)) return Fault::kNone;
    std::lock_guard<std::mutex> lk(rules_mu_);
    for (const auto& r : rules_) {
      if (content.find(r.marker) != std::string_view::npos) return r.fault;
    }
    return Fault::kNone;
  }

  grpc::ServerUnaryReactor* Run(grpc::CallbackServerContext* ctx, const script::Request* req,
                                script::Response* resp) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    const Fault fault = FaultFor(req->content());
    if (fault == Fault::kFail) {
      failed.fetch_add(1, std::memory_order_relaxed);
      auto* reactor = ctx->DefaultReactor();
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failing on request of the control file"));
      return reactor;
    }
    const std::string_view in = req->input();
    // The payload is a JSON text inside the input's JSON, so its quotes arrive escaped.
    std::string_view id = TextAfter(in, R"(IMEI\":\")");
    if (id.empty()) id = "bench-dev-0";
    std::string_view seq = DigitsAfter(in, R"(benchSeq\":)");
    std::string_view sent = DigitsAfter(in, R"(benchSentUs\":)");
    std::string out;
    out.reserve(160);
    out.append(R"([{"id":")").append(id).append(R"(","values":{"temperature":23.5,"humidity":2048,"seq":)");
    out.append(seq.empty() ? std::string_view("-1") : seq);
    out.append(R"(,"sentUs":)").append(sent.empty() ? std::string_view("0") : sent).append(R"(},"time":0}])");
    resp->set_status(true);
    resp->set_result(std::move(out));
    auto* reactor = ctx->DefaultReactor();
    if (fault == Fault::kHang || hang_next.exchange(false)) {
      hung.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lk(mu_);
      held_.push_back({reactor, std::chrono::steady_clock::now() + hang_for});
      return reactor;
    }
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx, const script::HealthCheckRequest* req,
                                  script::HealthCheckResponse* resp) override {
    const bool known = req->service().empty() || req->service() == "script.ScriptService";
    resp->set_status(known ? script::HealthCheckResponse::SERVING : script::HealthCheckResponse::SERVICE_UNKNOWN);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  struct Held {
    grpc::ServerUnaryReactor* reactor;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;
  std::deque<Held> held_;
  std::mutex rules_mu_;
  std::vector<Rule> rules_;  // guarded by rules_mu_
  std::atomic<bool> have_rules_{false};
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int hang_seconds = 60;
  const char* control = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--hang-seconds") == 0 && i + 1 < argc) {
      hang_seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      control = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fast_script_server [--port N] [--hang-seconds S] [--control FILE]\n");
      return 2;
    }
  }
  // The signals are taken by sigwait below, never by a handler on a gRPC thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FastService service;
  service.hang_for = std::chrono::seconds(hang_seconds);
  grpc::ServerBuilder b;
  int bound = 0;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "fast_script_server: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);
  // Held calls are answered and the control file read from this loop, between signals.
  const timespec tick{0, 100 * 1000 * 1000};
  struct ControlStamp {
    bool exists = false;
    timespec mtime{};
    off_t size = 0;
    bool operator==(const ControlStamp& o) const {
      return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
  } seen;
  for (;;) {
    if (control != nullptr) {
      struct stat st {};
      ControlStamp now;
      if (::stat(control, &st) == 0) now = {true, st.st_mtim, st.st_size};
      if (!(now == seen)) {
        seen = now;
        service.SetRules(now.exists ? ReadRules(control) : std::vector<Rule>{});
      }
    }
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGUSR1) {
      service.hang_next = true;
    } else if (sig == SIGTERM || sig == SIGINT) {
      break;
    }
    service.ReleaseHeld(false);
  }
  service.ReleaseHeld(true);
  server->Shutdown();
  std::printf("{\"calls\":%llu,\"hung\":%llu,\"failed\":%llu}\n",
              static_cast<unsigned long long>(service.calls.load()), static_cast<unsigned long long>(service.hung.load()),
              static_cast<unsigned long long>(service.failed.load()));
  return 0;
}
