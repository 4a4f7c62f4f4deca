#pragma once
// Client of the platform's script service (gRPC, package "script"): every user
// script of a model runs there. One client per process, shared by the uplink
// message tasks and the command tasks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fair_gate.hpp"
#include "ctwing/script_input.hpp"

namespace tarvex::ctwing {

// Where the script service listens. Language is only shown in the start line.
struct reqScript {
  std::string Host;
  int Port = 0;
  std::string Language;
};

// The record in its "%+v" form: {Host:127.0.0.1 Port:9301 Language:}
std::string FormatReqScript(const reqScript& cfg);

// One script execution: the input object, the script source and its language
// (the language is not sent; the service knows it).
struct scriptConfig {
  nlohmann::json Input = nlohmann::json::object();
  // Members of the input whose values are records, by key (see script_input.hpp).
  std::map<std::string, ScriptInputRecord> Records;
  std::string Content;
  std::string Language;
  // Whose share of the calls on the wire this call takes (a model; not sent):
  // the callers waiting for a place take turns fairly.
  std::string Share;
};

// Called exactly once with the script's result bytes or an error. An error
// that a later attempt may not meet (service unreachable, busy, past the
// deadline) is marked transient. It may run
// on the caller's thread (failures before the call is sent) or on a gRPC
// thread: keep it short and never block in it (hand heavy work to another task).
using ScriptCallback = std::function<void(Result<std::string>)>;

// Whether err is this client's answer to a call that ran past its deadline
// (its code, whatever the wording).
bool IsDeadlineExceeded(const Error& err);

// The channel and the stub bound to it; replaced together.
struct ScriptConn;

// Calls one client has on the wire at once; more wait for a free place, the
// callers (models) taking turns: one whose calls hang cannot hold the window
// from the others. Each call on the wire holds gRPC's stream state and buffers: at the
// uplink's in-flight bound, thousands of them would be most of the process's
// memory, while a few hundred already keep the service busy.
inline constexpr std::size_t kMaxCallsOnTheWire = 256;
// The most of them one caller has on the wire while another caller is busy
// too (or was a moment ago). The service answers the calls of one connection
// in turn, so a light caller's call waits behind every call a heavy one has
// on the wire: a backlog's share of the whole window would put several
// milliseconds in front of each of its calls. This many still keeps the
// service busy; a caller alone takes the whole window.
inline constexpr std::size_t kMaxCallsPerCallerShared = 32;

class RpcScriptHandler {
 public:
  // ctx is the driver's signal when the client was made; it is kept for the
  // owner and not used by the client's own operations.
  RpcScriptHandler(Cancel ctx, std::shared_ptr<spdlog::logger> logger, reqScript cfg);
  ~RpcScriptHandler();
  RpcScriptHandler(const RpcScriptHandler&) = delete;
  RpcScriptHandler& operator=(const RpcScriptHandler&) = delete;

  // Checks the settings and dials the service. The dial does not wait for the
  // service: the channel connects in the background.
  Error Start();
  // Closes the connection. Calls already using it keep it alive until they end.
  void Stop();

  // Runs the script in c on the service. Cancelling ctx aborts the call in flight.
  // Must not be called from inside a ScriptCallback (it waits for a gRPC thread).
  Result<std::string> Handler(const Cancel& ctx, const scriptConfig& c);
  // Same checks, texts and results as Handler, without holding a thread while
  // the call is in flight.
  void HandlerAsync(const Cancel& ctx, const scriptConfig& c, ScriptCallback done);

  // The deadline of every call from now on (zero: none). Default 10 s.
  void SetTimeout(std::chrono::milliseconds timeout) { timeoutMs_.store(timeout.count()); }
  std::chrono::milliseconds Timeout() const { return std::chrono::milliseconds(timeoutMs_.load()); }

  const reqScript& Config() const { return cfg_; }
  const Cancel& Context() const { return ctx_; }
  // How many times a connection has been dialled (for tests and diagnostics).
  uint64_t Generation() const;

 private:
  Error StartLocked();
  void StopLocked();
  // The connection for one call, redialled when it is not ready.
  Result<std::shared_ptr<const ScriptConn>> Connection();

  std::shared_ptr<spdlog::logger> logger_;
  Cancel ctx_;
  std::atomic<int64_t> timeoutMs_{10000};
  reqScript cfg_;

  // Guards conn_ and generation_. A caller that finds the connection not ready
  // redials only if generation_ is still the one it saw: callers that queued
  // behind a redial take the new connection instead of dialling again.
  mutable std::mutex mu_;
  std::shared_ptr<ScriptConn> conn_;  // absent until the first successful Start
  uint64_t generation_ = 0;
  // Shared with the calls, which leave it when they end, possibly after this client.
  std::shared_ptr<FairGate> gate_;
  // Each caller's share of the window, kept for the client's life so that a
  // caller between two calls still counts (and lingers) at the gate.
  std::shared_ptr<FairGate::Share> ShareOf(const std::string& caller);
  std::mutex sharesMu_;
  std::unordered_map<std::string, std::shared_ptr<FairGate::Share>> shares_;  // guarded by sharesMu_
};

std::shared_ptr<RpcScriptHandler> newScript(Cancel ctx, std::shared_ptr<spdlog::logger> logger,
                                            reqScript cfg);

// Holds the process-wide script client. Start of the driver replaces it while
// message and command tasks read it; a task keeps the client it got alive for
// as long as it uses it.
class ScriptClientSlot {
 public:
  // The current client; empty before the first Replace.
  std::shared_ptr<RpcScriptHandler> Get() const;
  // Installs next and returns the previous client, which is not stopped.
  std::shared_ptr<RpcScriptHandler> Replace(std::shared_ptr<RpcScriptHandler> next);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<RpcScriptHandler> handler_;
};

}  // namespace tarvex::ctwing
