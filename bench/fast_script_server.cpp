// A script service that answers every Run at once with one device and four
// values, for load tests where the real script service would be the bottleneck.
// The device id, the report's sequence number and its publish time are taken
// from the report the generated load carries ("IMEI", "benchSeq",
// "benchSentUs"), so points spread over the devices and every one can be
// traced downstream:
//   [{"id":"<IMEI>","values":{"temperature":23.5,"humidity":2048,"seq":<n>,"sentUs":<us>},"time":0}]
//
//   fast_script_server [--port N] [--hang-seconds S]
//     prints its port on the first line; SIGTERM or SIGINT stops it and prints {"calls":N,"hung":N} on the
//     next. SIGUSR1 makes the next call hang: it is answered only after S seconds (default 60, past the
//     driver's call deadline), or at the stop.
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

class FastService final : public script::ScriptService::CallbackService {
 public:
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> hung{0};
  std::atomic<bool> hang_next{false};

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
  grpc::ServerUnaryReactor* Run(grpc::CallbackServerContext* ctx, const script::Request* req,
                                script::Response* resp) override {
    calls.fetch_add(1, std::memory_order_relaxed);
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
    if (hang_next.exchange(false)) {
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
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int hang_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--hang-seconds") == 0 && i + 1 < argc) {
      hang_seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fast_script_server [--port N] [--hang-seconds S]\n");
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
  // Held calls are answered from this loop, between signals.
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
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
  std::printf("{\"calls\":%llu,\"hung\":%llu}\n", static_cast<unsigned long long>(service.calls.load()),
              static_cast<unsigned long long>(service.hung.load()));
  return 0;
}
