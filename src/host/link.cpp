/*
 * Keeps a websocket to the driver manager open on a thread of its own and answers requests one at
 * a time: Run dials, Serve reads a message, Dispatch turns it into a driver call, and the answer
 * is written before the next read. Framework owns the link and the poller, which share its flags,
 * and shuts the process's work down in a fixed order. Other threads may close the connection being
 * served, so conn_ is guarded by conn_mu_.
 */
#include "host/link.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "host/app.hpp"
#include "host/host_metrics.hpp"
#include "host/loggers.hpp"

namespace tarvex::host {

namespace {

// The answer to a driver-manager request: {"requestId", "data": {"code", "result"}}, in this order.
std::string EncodeResponse(const std::string& request_id, const ActionResult& r) {
  // Written by hand because nlohmann::json sorts its keys and would put data before requestId.
  std::string out = "{\"requestId\":";
  json::AppendString(out, request_id);
  out += ",\"data\":{\"code\":";
  json::AppendInt(out, r.code);
  out += ",\"result\":";
  json::Append(out, r.result);
  out += "}}";
  return out;
}

ActionResult Message(int code, const std::string& text) { return {code, nlohmann::json{{"message", text}}}; }

// A garbage request can make the parser's error quote megabytes; keep log lines short.
std::string Shorten(const std::string& text) {
  constexpr size_t kMax = 512;
  if (text.size() <= kMax) return text;
  // If a three-byte character fills bytes 510 to 512, byte 512 is a continuation byte and cut
  // steps back to 510, dropping the character whole.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  return text.substr(0, cut) + "...";
}

}  // namespace

Result<WsRequest> DecodeWsRequest(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  WsRequest r;
  json::Fields f(*doc, "wsRequest");
  f.Text("requestId", r.request_id).Text("action", r.action).Raw("data", r.data);
  if (!f.ok()) return f.error();
  return r;
}

std::string ConnInfoHex(const app& a) {
  // ordered_json keeps the keys in the order of assignment, so moving a line changes the encoded
  // text.
  nlohmann::ordered_json info;
  info["distributed"] = a.distributed;
  info["driverId"] = a.driverId;
  info["driverName"] = a.driverName;
  info["projectId"] = a.projectID;
  info["serviceId"] = a.serviceId;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = json::Encode(info);
  std::string hex;
  hex.reserve(text.size() * 2);
  // The bytes must be unsigned: a negative char from UTF-8 text would index before kHex. An
  // opening brace, 0x7B, becomes "7b".
  for (unsigned char c : text) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

std::string DriverManagerUrl(const app& a) {
  // Hex digits need no URL escaping, so the connection info goes into the query as it is.
  return fmt::format("ws://{}:{}/driver/ws?connInfo={}&format=hex", a.host, a.port, ConnInfoHex(a));
}

Result<Command> DecodeCommand(const nlohmann::json& data) {
  Command c;
  json::Fields f(data, "Command");
  f.Text("nodeId", c.node_id).Text("serialNo", c.serial_no).Raw("command", c.command);
  if (!f.ok()) return f.error();
  json::NumbersToDouble(c.command);
  return c;
}

Result<BatchCommand> DecodeBatchCommand(const nlohmann::json& data) {
  BatchCommand c;
  json::Fields f(data, "BatchCommand");
  f.Get("nodeIds", c.node_ids).Text("serialNo", c.serial_no).Raw("command", c.command);
  if (!f.ok()) return f.error();
  json::NumbersToDouble(c.command);
  return c;
}

// ---- Link -------------------------------------------------------------------

Link::Link(app& a, Driver& driver, StartFlags& flags, LinkOptions opts)
    : a_(a), driver_(driver), flags_(flags), opts_(std::move(opts)) {
  // The link's own logger is settled first because the dialer falls back to it.
  if (!opts_.std_logger) opts_.std_logger = StandardLogger();
  if (!opts_.dial.std_logger) opts_.dial.std_logger = opts_.std_logger;
  if (!opts_.fetch) opts_.fetch = AppConfigFetch(a_);
}

Link::~Link() {
  RequestStop();
  // Not joinable when Begin was never called. Otherwise this waits for a driver operation still
  // under way, so it must not run on the link thread itself.
  if (thread_.joinable()) thread_.join();
}

void Link::Begin() {
  thread_ = std::thread([this] { Run(); });
}

void Link::RequestStop() {
  // Cancelled before the close: when the closed connection ends Serve, Run must already find
  // Ending() true, or it would dial again.
  stop_.cancel();
  Close();
}

void Link::Close() {
  std::lock_guard lock(conn_mu_);
  // conn_ can still hold a connection that has ended, until the next dial replaces it.
  if (conn_ && !conn_->closed()) conn_->Close();
}

bool Link::Ending() const {
  if (a_.stopped.load() || stop_.cancelled()) return true;
  Drain* drain = a_.ShutdownDrain();
  return drain != nullptr && drain->draining();
}

void Link::Run() {
  auto& std_log = *opts_.std_logger;
  // Shutting down: no further dial; a request being answered still completes.
  std::optional<CancelRegistration> on_drain;
  // This cuts short a wait between dials but leaves the connection open. The registration is local
  // to Run, so the callback is gone before the Link is.
  if (Drain* drain = a_.ShutdownDrain()) on_drain.emplace(drain->Stopping(), [this] { stop_.cancel(); });

  for (;;) {
    // Reset for each outage, so the first dial after a lost connection comes at once and the short
    // waits start over.
    int timeConnect = 0;
    auto timeOut = opts_.retry_wait;
    std::shared_ptr<Conn> conn;
    while (!conn) {
      if (Ending()) return;
      auto dialed = DialWS(DriverManagerUrl(a_), opts_.dial);
      if (dialed) conn = *dialed;
      {
        // The store and the check share one lock with Close(). A stop step that sets stopped and
        // then closes either finds this connection in conn_ or is noticed by Ending() here.
        std::lock_guard lock(conn_mu_);
        conn_ = conn;
        // The stop step may have run while we dialed: it could not see this link.
        if (conn && Ending()) {
          conn->Close();
          return;
        }
      }
      if (conn) break;
      ++timeConnect;
      std_log.error(fmt::format("尝试重新连接WebSocket第 {} 次失败,{}", timeConnect, dialed.error().message()));
      // With the defaults, failures 1 to 5 are followed by 10 s each and the sixth and later ones
      // by 60 s.
      if (timeConnect > opts_.short_retries) timeOut = opts_.retry_wait_long;
      if (stop_.wait_for(opts_.wait ? opts_.wait(timeOut) : timeOut)) return;
    }
    flags_.wsConnected = true;
    Metrics().linkConnected.Set(1);
    Serve(*conn);
    Metrics().linkConnected.Set(0);
    if (!conn->closed()) conn->Close();
  }
}

// Returning gives the connection up, and Run dials again unless it is ending. An undecodable
// message does that too, whereas a failed action is answered with code 400 and the loop goes on.
void Link::Serve(Conn& conn) {
  auto& log = *a_.Logger;
  Drain* drain = a_.ShutdownDrain();
  for (;;) {
    auto msg = conn.ReadMessage();
    if (!msg) {
      log.warn("读数据错误: " + msg.error().message());
      return;
    }
    auto req = DecodeWsRequest(msg->data);
    if (!req) {
      log.warn("读数据错误: " + Shorten(req.error().message()));
      return;
    }
    // Shutting down: a request arriving now is not taken.
    Drain::Ticket ticket;
    // The ticket lives until the end of the iteration, so the drain waits for the answer to be
    // written, not just for the driver to return. Without a drain it stays empty and the request
    // is served.
    if (drain != nullptr && !(ticket = drain->Enter())) return;
    auto result = Dispatch(req->action, req->data);
    if (auto err = conn.WriteMessage(kTextMessage, EncodeResponse(req->request_id, result))) {
      log.warn("写数据错误, " + err.message());
      return;
    }
  }
}

ActionResult Link::Dispatch(const std::string& action, const nlohmann::json& data) {
  if (action == "run" || action == "writeTag") {
    const bool run = action == "run";
    auto cmd = DecodeCommand(data);
    if (!cmd) return Message(400, (run ? "指令转换错误," : "数据点转换错误,") + cmd.error().message());
    auto r = run ? driver_.Run(a_, *cmd) : driver_.WriteTag(a_, *cmd);
    if (!r) return Message(400, r.error().message());
    // Success without a value gets a stock message; a value is passed on unchanged as the result.
    if (!r->has_value()) return Message(200, run ? "指令写入成功" : "数据点写入成功");
    return {200, std::move(**r)};
  }
  if (action == "batchRun") {
    auto cmd = DecodeBatchCommand(data);
    if (!cmd) return Message(400, "指令转换错误," + cmd.error().message());
    auto r = driver_.BatchRun(a_, *cmd);
    if (!r) return Message(400, r.error().message());
    if (!r->has_value()) return Message(200, "指令写入成功");
    return {200, std::move(**r)};
  }
  if (action == "debug") {
    if (!data.is_string()) return Message(400, "数据非字符串");
    auto r = driver_.Debug(a_, data.get<std::string>());
    if (!r) return Message(400, r.error().message());
    return {200, r->value_or(nullptr)};
  }
  if (action == "start" || action == "reload") {
    const bool start = action == "start";
    // Held across the fetch and the driver call, so whoever else takes start_mu cannot load a
    // configuration in between. reloadFlag is set before the fetch and stays set if that fails.
    std::lock_guard lock(flags_.start_mu);
    flags_.reloadFlag = true;
    auto config = opts_.fetch();
    if (!config) {
      CountConfigLoad(action, "fetch_failed");
      return Message(400, "查询配置错误," + config.error().message());
    }
    Error err = start ? driver_.Start(a_, *config) : driver_.Reload(a_, *config);
    // Each request that gets this far is counted once, under its action name; a failed fetch was
    // counted above and never reached the driver.
    CountConfigLoad(action, err ? "failed" : "ok");
    if (err) return Message(400, err.message());
    return Message(200, start ? "驱动启动成功" : "驱动重启成功");
  }
  if (action == "schema") {
    auto r = driver_.Schema(a_);
    if (!r) return Message(400, r.error().message());
    return {200, nlohmann::json(std::move(*r))};
  }
  return Message(400, "未找到执行动作");
}

// ---- Framework ----------------------------------------------------------------

void StopStep(app& a, Link& link) {
  // Set before the link is closed, so the link task sees it when its read ends and does not dial
  // again.
  a.stopped = true;
  link.Close();
  if (a.mqtt) a.mqtt->Close();
  if (a.broker) a.broker->Close();
}

Framework::Framework(app& a, Driver& driver, FrameworkOptions opts)
    : a_(a), driver_(driver), opts_(std::move(opts)) {
  link_ = std::make_unique<Link>(a_, driver_, flags_, opts_.link);
  poller_ = std::make_unique<ConfigPoller>(a_, driver_, flags_, opts_.poll);
}

Framework::~Framework() {
  // Both tasks refer to flags_, so they end here while it still exists.
  poller_.reset();
  link_.reset();
}

void Framework::Begin() {
  link_->Begin();
  poller_->Begin();
}

void Framework::Shutdown(const std::vector<Handler*>& handlers, const std::string& signal_name) {
  auto& log = *a_.Logger;
  poller_->RequestStop();  // no automatic start from now on
  std::chrono::milliseconds limit{5000};
  if (opts_.drain_limit) {
    limit = *opts_.drain_limit;
  } else if (a_.config != nullptr) {
    // A value of -3 becomes 0, which does not wait at all, and 100000 becomes 86400, one day.
    // Without a configuration the 5 s above apply.
    limit = std::chrono::seconds(std::clamp<int64_t>(a_.config->GetInt("shutdown.drainSeconds"), 0, 86400));
  }
  if (!a_.drain.Run(limit)) {
    const bool ackedOnReceipt = a_.config != nullptr && a_.config->GetString("uplink.acknowledge") == "received";
    if (ackedOnReceipt) {
      // Reports in flight were acknowledged when taken: what is abandoned here
      // is lost, so say so at error level with the count.
      log.error(fmt::format("停止等待超时, 仍有 {} 项任务未完成, 其中已确认接收的上报数据不会再发布",
                            a_.drain.in_flight()));
    } else {
      // Unfinished reports were never acknowledged: the push service delivers
      // them again to the next consumer of the subscription.
      log.warn(fmt::format("停止等待超时, 仍有 {} 项任务未完成, 其中未完成的上报数据未确认, 推送服务将重新投递",
                           a_.drain.in_flight()));
    }
  }
  // The driver stops only after the drain, so work in flight can still use it, and before the stop
  // step, while the brokers have not yet been closed here. An error is logged and the shutdown
  // goes on.
  if (auto err = driver_.Stop(a_)) log.warn("驱动停止, " + err.message());
  StopStep(a_, *link_);
  for (Handler* h : handlers) h->Stop();
  log.debug("关闭服务, " + signal_name);
}

}  // namespace tarvex::host
