#include "ctwing/script_client.hpp"

#include <atomic>
#include <condition_variable>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "common/json.hpp"
#include "common/steady_millis.hpp"
#include "common/log_text.hpp"
#include "common/value_text.hpp"
#include "script.grpc.pb.h"


namespace tarvex::ctwing {

struct ScriptConn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<script::ScriptService::Stub> stub;
  // Set by Stop: the connection then counts as shut down and is never picked
  // for a new call, while calls already on it finish normally.
  mutable std::atomic<bool> closed{false};
  // When the service last answered a call on this connection (steady clock,
  // ms; the dial counts): a connection that stays "ready" while nothing comes
  // back on it (a peer gone silent without a close) is told by this.
  mutable std::atomic<int64_t> lastAnswerMs{0};
};

namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Failures of the service rather than of the script: the same call may succeed later.
bool TransientStatus(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::CANCELLED:
      return true;
    default:
      return false;
  }
}

// The code a call's status is decided by.
ErrorCode CodeOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorCode::kDeadline;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
      return ErrorCode::kUnavailable;
    case grpc::StatusCode::CANCELLED:
      return ErrorCode::kCancelled;
    default:
      return ErrorCode::kUnknown;
  }
}

// The usual text of a gRPC error: code name and description.
std::string StatusText(const grpc::Status& s) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

constexpr std::string_view kCallFailed = "call err: ";

// A status that came from the service itself: it is alive.
bool Answered(grpc::StatusCode code) {
  return code != grpc::StatusCode::DEADLINE_EXCEEDED && code != grpc::StatusCode::UNAVAILABLE &&
         code != grpc::StatusCode::CANCELLED;
}

}  // namespace

bool IsDeadlineExceeded(const Error& err) { return err.code() == ErrorCode::kDeadline; }

namespace {

// One call in flight. Owned jointly by the completion callback and, while it
// is registered, the cancellation callback, so neither outlives the context.
struct CallState {
  std::shared_ptr<const ScriptConn> conn;  // keeps the channel alive for the call
  std::shared_ptr<FairGate::Share> place;  // in the window of calls on the wire
  grpc::ClientContext context;
  script::Request request;
  script::Response response;
  ScriptCallback done;
  Cancel cancel;
  uint64_t registration = 0;
  int64_t sentMs = 0;  // when the call went on the wire
  // Released once the call is set up and acquired by the completion: gRPC's
  // own hand-off happens inside the library, where race detectors cannot see it.
  std::atomic<bool> published{false};

  explicit CallState(Cancel c) : cancel(std::move(c)) {}
};

// Hands the call's outcome to its caller.
void Complete(CallState& st, const grpc::Status& status) {
  ScriptCallback cb = std::move(st.done);
  if (!status.ok()) {
    std::string text = std::string(kCallFailed) + StatusText(status);
    cb(Error::Coded(CodeOf(status.error_code()), std::move(text), TransientStatus(status.error_code())));
  } else if (st.response.status()) {
    cb(std::move(*st.response.mutable_result()));
  } else {
    // An empty info still fails the call, with an empty text.
    cb(Error::Of(st.response.info()));
  }
}

// gRPC runs the completions of every callback call on one shared set of
// threads, and stops them (joining each) when the last channel that used them
// is destroyed. A completion can drop the last reference to its channel on one
// of those very threads - after a redial, or once its client was replaced -
// and the thread would then join itself. One channel that has made a call and
// is kept for the whole process keeps those threads running.
void KeepCallbackThreads() {
  struct Anchor {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<script::ScriptService::Stub> stub;
    grpc::ClientContext context;
    script::Request request;
    script::Response response;
  };
  // Static storage that is never destroyed: the anchor is needed until the
  // process ends, and stays reachable for leak checkers.
  alignas(Anchor) static unsigned char storage[sizeof(Anchor)];
  static Anchor* const anchor = [] {
    auto* a = new (storage) Anchor;
    a->channel = grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials());
    a->stub = script::ScriptService::NewStub(a->channel);
    a->context.TryCancel();  // the call ends at once; nothing is sent
    a->stub->async()->Run(&a->context, &a->request, &a->response, [](const grpc::Status&) {});
    return a;
  }();
  (void)anchor;
}

}  // namespace

std::string FormatReqScript(const reqScript& cfg) {
  return fmt::format("{{Host:{} Port:{} Language:{}}}", cfg.Host, cfg.Port, cfg.Language);
}

RpcScriptHandler::RpcScriptHandler(Cancel ctx, std::shared_ptr<spdlog::logger> logger, reqScript cfg)
    : logger_(std::move(logger)),
      ctx_(std::move(ctx)),
      cfg_(std::move(cfg)),
      gate_(std::make_shared<FairGate>(kMaxCallsOnTheWire, std::chrono::seconds(5), kMaxCallsPerCallerShared)) {}

RpcScriptHandler::~RpcScriptHandler() = default;

std::shared_ptr<RpcScriptHandler> newScript(Cancel ctx, std::shared_ptr<spdlog::logger> logger,
                                            reqScript cfg) {
  return std::make_shared<RpcScriptHandler>(std::move(ctx), std::move(logger), std::move(cfg));
}

uint64_t RpcScriptHandler::Generation() const {
  std::lock_guard<std::mutex> lk(mu_);
  return generation_;
}

Error RpcScriptHandler::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  return StartLocked();
}

Error RpcScriptHandler::StartLocked() {
  if (logger_) logger_->debug("脚本grpc nodejs,{}", FormatReqScript(cfg_));
  if (cfg_.Host.empty()) return Error::Of("host为空");
  if (cfg_.Port == 0) return Error::Of("Port为0");

  KeepCallbackThreads();
  const std::string target = fmt::format("{}:{}", cfg_.Host, cfg_.Port);
  grpc::ChannelArguments args;
  // Each dial gets connections of its own. Shared subchannels would carry the
  // previous channel's reconnect backoff over, so a redial after the service
  // came back could still fail at once for up to two minutes.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // Start connecting in the background so that a service that is up is
  // usually ready by the first call. A fresh channel is idle; one that has
  // already failed is gRPC's stand-in for a target it cannot use.
  const grpc_connectivity_state state = channel ? channel->GetState(true) : GRPC_CHANNEL_SHUTDOWN;
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return Error::Of(fmt::format("grpc: cannot dial target \"{}\"", target));
  }
  auto conn = std::make_shared<ScriptConn>();
  conn->lastAnswerMs.store(SteadyMillis());
  conn->stub = script::ScriptService::NewStub(channel);
  conn->channel = std::move(channel);
  conn_ = std::move(conn);
  ++generation_;
  return Error();
}

void RpcScriptHandler::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  StopLocked();
}

void RpcScriptHandler::StopLocked() {
  if (!conn_) return;
  // A gRPC channel cannot fail to close. The channel itself is released when
  // the last call using it ends and the next Start replaces it here.
  conn_->closed.store(true);
}

Result<std::shared_ptr<const ScriptConn>> RpcScriptHandler::Connection() {
  std::shared_ptr<ScriptConn> conn;
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn = conn_;
    seen = generation_;
  }
  if (conn && !conn->closed.load() && conn->channel->GetState(false) == GRPC_CHANNEL_READY) {
    return std::shared_ptr<const ScriptConn>(std::move(conn));
  }
  if (logger_) logger_->error("grpc 客户端未连接,准备重连");
  std::lock_guard<std::mutex> lk(mu_);
  if (generation_ == seen) {
    StopLocked();
    if (Error err = StartLocked()) {
      return Error::Coded(ErrorCode::kUnavailable, "grpc 客户端连接失败" + err.message(), /*transient=*/true);
    }
  }
  // Either our own redial or one that another call made while we waited: the
  // call goes on with it while it is most likely still connecting.
  return std::shared_ptr<const ScriptConn>(conn_);
}

void RpcScriptHandler::HandlerAsync(const Cancel& ctx, const scriptConfig& c, ScriptCallback done) {
  auto conn = Connection();
  if (!conn.ok()) return done(conn.error());

  if (logger_ && logger_->should_log(spdlog::level::debug)) {
    logger_->debug("脚本输入参数: {}", EscapeForLog(ScriptInputText(c)));
  }

  // The input object as the service receives it: compact, keys in byte order.
  // A null input is an absent map and is sent as null.
  auto input = EncodeScriptInput(c);
  if (!input.ok()) return done(input.error());

  if (!conn.value() || !conn.value()->stub) {
    return done(Error::Coded(ErrorCode::kUnavailable, "nodejs grpc client id nil", /*transient=*/true));
  }

  auto st = std::make_shared<CallState>(ctx);
  st->conn = std::move(conn.value());
  st->request.set_input(std::move(input.value()));
  st->request.set_content(c.Content);
  st->done = std::move(done);
  // Runs at once if ctx is already cancelled; the call then starts cancelled,
  // also while it waits at the gate.
  st->registration = ctx.on_cancel([st] { st->context.TryCancel(); });
  const auto timeout = Timeout();
  st->place = ShareOf(c.Share);
  auto start = [st, timeout] {
    // A service that never answers must not hold the caller's slot for good;
    // the time at the gate is not the service's.
    if (timeout.count() > 0) st->context.set_deadline(std::chrono::system_clock::now() + timeout);
    st->sentMs = SteadyMillis();
    st->published.store(true, std::memory_order_release);
    // No wait-for-ready: a channel still connecting holds the call until it is
    // up or the deadline passes, one in transient failure fails it at once.
    st->conn->stub->async()->Run(&st->context, &st->request, &st->response, [st](grpc::Status status) {
      (void)st->published.load(std::memory_order_acquire);
      st->cancel.remove(st->registration);
      st->place->Release();
      if (Answered(status.error_code())) {
        const int64_t now = SteadyMillis();
        if (st->conn->lastAnswerMs.load(std::memory_order_relaxed) != now) {
          st->conn->lastAnswerMs.store(now, std::memory_order_relaxed);
        }
      } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                 st->conn->lastAnswerMs.load(std::memory_order_relaxed) <= st->sentMs) {
        // Nothing at all came back on the connection for as long as this call
        // waited: the peer has most likely gone silent without a close, which
        // the channel does not notice by itself. The next call dials anew.
        st->conn->closed.store(true);
      }
      Complete(*st, status);
    });
  };
  if (st->place->Acquire(start)) start();
}


std::shared_ptr<FairGate::Share> RpcScriptHandler::ShareOf(const std::string& caller) {
  if (caller.empty()) return gate_->Join();  // a share of its own
  std::lock_guard<std::mutex> lk(sharesMu_);
  auto& share = shares_[caller];
  if (!share) share = gate_->Join(caller);
  return share;
}

Result<std::string> RpcScriptHandler::Handler(const Cancel& ctx, const scriptConfig& c) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;
  };
  auto w = std::make_shared<Waiter>();
  HandlerAsync(ctx, c, [w](Result<std::string> r) {
    std::lock_guard<std::mutex> lk(w->mu);
    w->result.emplace(std::move(r));
    w->cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(w->mu);
  w->cv.wait(lk, [&] { return w->result.has_value(); });
  return std::move(*w->result);
}

std::shared_ptr<RpcScriptHandler> ScriptClientSlot::Get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handler_;
}

std::shared_ptr<RpcScriptHandler> ScriptClientSlot::Replace(std::shared_ptr<RpcScriptHandler> next) {
  std::lock_guard<std::mutex> lk(mu_);
  std::swap(handler_, next);
  return next;
}

}  // namespace tarvex::ctwing
