#include "host/link/link.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "host/app.hpp"
#include "host/observe/host_metrics.hpp"
#include "host/observe/loggers.hpp"
#include "host/lifecycle/signal_watch.hpp"
#include "host/observe/systemd_notify.hpp"
#include "common/encoding.hpp"

namespace tarvex::host {

namespace asio = boost::asio;

namespace {

// The answer to a driver-manager request: {"requestId", "data": {"code", "result"}}, in this order.
std::string EncodeResponse(const std::string& request_id, const ActionResult& r) {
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
  nlohmann::ordered_json info;
  info["distributed"] = a.identity.distributed;
  info["driverId"] = a.identity.driverId;
  info["driverName"] = a.identity.driverName;
  info["projectId"] = a.identity.project;
  info["serviceId"] = a.identity.serviceId;
  return HexEncode(json::Encode(info));
}

std::string DriverManagerUrl(const app& a) {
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

ActionResult LoadConfiguration(app& a, Driver& driver, StartFlags& flags, const ConfigFetch& fetch, bool start,
                               const std::string& trigger) {
  std::lock_guard lock(flags.start_mu);
  flags.reloadFlag = true;
  auto config = fetch();
  if (!config) {
    CountConfigLoad(trigger, "fetch_failed");
    return Message(400, "查询配置错误," + config.error().message());
  }
  Error err = start ? driver.Start(a, *config) : driver.Reload(a, *config);
  CountConfigLoad(trigger, err ? "failed" : "ok");
  if (err) return Message(400, err.message());
  return Message(200, start ? "驱动启动成功" : "驱动重启成功");
}

// The link's session. Its steps run on one strand of the executor, one after
// the other: dial, wait to dial again, read a request, answer it; the driver's
// operation for a request runs on the pool and hands its answer back to the
// strand. Exactly one step is under way at any time until the session ends.
struct Link::Session : std::enable_shared_from_this<Link::Session> {
  Session(app& a, Driver& driver, StartFlags& flags, LinkOptions opts, asio::io_context& io, TaskPool& pool)
      : a(a),
        driver(driver),
        flags(flags),
        opts(std::move(opts)),
        pool(pool),
        strand(asio::make_strand(io)),
        timer(strand),
        ended_future(ended.get_future()) {}

  app& a;
  Driver& driver;
  StartFlags& flags;
  const LinkOptions opts;
  TaskPool& pool;
  WsStrand strand;
  asio::steady_timer timer;  // on the strand only
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::promise<void> ended;
  std::future<void> ended_future;

  // On the strand only.
  int timeConnect = 0;
  std::chrono::milliseconds timeOut{0};
  std::shared_ptr<Dialing> dialing;
  std::shared_ptr<Conn> conn;
  bool connected = false;
  bool lost = false;  // a connection ended and none has replaced it yet
  // Shutting down: no further dial; a request being answered still completes.
  std::optional<CancelRegistration> on_drain;

  bool Ending() const {
    if (a.stopped.cancelled() || stop.load()) return true;
    Drain* drain = a.ShutdownDrain();
    return drain != nullptr && drain->draining();
  }

  void End() {
    if (connected) {
      connected = false;
      Metrics().linkConnected.Set(0);
    }
    on_drain.reset();
    if (!done.exchange(true)) ended.set_value();
  }

  // No dial from now on; the connection stays.
  void StopDialing() {
    timer.cancel();
    if (dialing) dialing->Cancel();
  }

  void Start() {
    if (Drain* drain = a.ShutdownDrain()) {
      std::weak_ptr<Session> weak = shared_from_this();
      on_drain.emplace(drain->Stopping(), [weak] {
        if (auto self = weak.lock()) asio::post(self->strand, [self] { self->StopDialing(); });
      });
    }
    timeConnect = 0;
    timeOut = opts.retry_wait;
    Dial();
  }

  void Dial() {
    if (Ending()) return End();
    dialing = DialWS(strand, DriverManagerUrl(a), opts.dial,
                     [self = shared_from_this()](Result<std::shared_ptr<Conn>> r) { self->OnDial(std::move(r)); });
  }

  void OnDial(Result<std::shared_ptr<Conn>> dialed) {
    dialing.reset();
    if (dialed) {
      // The stop step may have run while we dialed: it could not see this link.
      if (Ending()) {
        (*dialed)->Close();
        return End();
      }
      // The failures were logged one by one; the end of the outage is too.
      if (lost || timeConnect > 0) {
        opts.std_logger->info(fmt::format("重新连接WebSocket成功, 此前失败 {} 次", timeConnect));
      }
      lost = false;
      conn = *dialed;
      connected = true;
      flags.wsConnected = true;
      Metrics().linkConnected.Set(1);
      if (opts.on_connected) opts.on_connected();
      return ReadNext();
    }
    if (Ending()) return End();
    ++timeConnect;
    opts.std_logger->error(fmt::format("尝试重新连接WebSocket第 {} 次失败,{}", timeConnect, dialed.error().message()));
    if (timeConnect > opts.short_retries) timeOut = opts.retry_wait_long;
    timer.expires_after(opts.wait ? opts.wait(timeOut) : timeOut);
    timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->Dial(); });
  }

  void ReadNext() {
    conn->Read([self = shared_from_this()](Result<WsMessage> msg) { self->OnRead(std::move(msg)); });
  }

  void OnRead(Result<WsMessage> msg) {
    auto& log = *a.Logger;
    if (!msg) {
      log.warn("读数据错误: " + msg.error().message());
      return EndConnection();
    }
    auto req = DecodeWsRequest(msg->data);
    if (!req) {
      log.warn("读数据错误: " + Shorten(req.error().message()));
      return EndConnection();
    }
    // Shutting down: a request arriving now is not taken.
    auto ticket = std::make_shared<Drain::Ticket>();
    Drain* drain = a.ShutdownDrain();
    if (stop || (drain != nullptr && !(*ticket = drain->Enter()))) return EndConnection();
    pool.Post([self = shared_from_this(), req = std::move(*req), ticket]() mutable {
      auto result = self->Dispatch(req.action, req.data);
      asio::post(self->strand, [self, id = std::move(req.request_id), result = std::move(result), ticket] {
        self->Answer(id, result, ticket);
      });
    });
  }

  void Answer(const std::string& request_id, const ActionResult& result, std::shared_ptr<Drain::Ticket> ticket) {
    conn->Write(kTextMessage, EncodeResponse(request_id, result),
                [self = shared_from_this(), ticket = std::move(ticket)](Error err) mutable {
                  ticket.reset();
                  if (err) {
                    self->a.Logger->warn("写数据错误, " + err.message());
                    return self->EndConnection();
                  }
                  self->ReadNext();
                });
  }

  // The read loop has ended: close this connection and dial again at once,
  // the counters from zero.
  void EndConnection() {
    lost = true;
    if (!conn->closed()) conn->Close();
    conn.reset();
    connected = false;
    Metrics().linkConnected.Set(0);
    timeConnect = 0;
    timeOut = opts.retry_wait;
    Dial();
  }

  ActionResult Dispatch(const std::string& action, const nlohmann::json& data) {
    if (action == "run" || action == "writeTag") {
      const bool run = action == "run";
      auto cmd = DecodeCommand(data);
      if (!cmd) return Message(400, (run ? "指令转换错误," : "数据点转换错误,") + cmd.error().message());
      auto r = run ? driver.Run(a, *cmd) : driver.WriteTag(a, *cmd);
      if (!r) return Message(400, r.error().message());
      if (!r->has_value()) return Message(200, run ? "指令写入成功" : "数据点写入成功");
      return {200, std::move(**r)};
    }
    if (action == "batchRun") {
      auto cmd = DecodeBatchCommand(data);
      if (!cmd) return Message(400, "指令转换错误," + cmd.error().message());
      auto r = driver.BatchRun(a, *cmd);
      if (!r) return Message(400, r.error().message());
      if (!r->has_value()) return Message(200, "指令写入成功");
      return {200, std::move(**r)};
    }
    if (action == "debug") {
      if (!data.is_string()) return Message(400, "数据非字符串");
      auto r = driver.Debug(a, data.get<std::string>());
      if (!r) return Message(400, r.error().message());
      return {200, r->value_or(nullptr)};
    }
    if (action == "start" || action == "reload") {
      return LoadConfiguration(a, driver, flags, opts.fetch, action == "start", action);
    }
    if (action == "schema") {
      auto r = driver.Schema(a);
      if (!r) return Message(400, r.error().message());
      return {200, nlohmann::json(std::move(*r))};
    }
    return Message(400, "未找到执行动作");
  }
};

Link::Link(app& a, Driver& driver, StartFlags& flags, LinkOptions opts) : place_(a, opts.io, opts.pool) {
  if (!opts.std_logger) opts.std_logger = StandardLogger();
  if (!opts.dial.std_logger) opts.dial.std_logger = opts.std_logger;
  if (!opts.fetch) opts.fetch = AppConfigFetch(a);
  s_ = std::make_shared<Session>(a, driver, flags, std::move(opts), place_.io(), place_.pool());
}

Link::~Link() {
  RequestStop();
  if (began_) s_->ended_future.wait();
}

void Link::Begin() {
  began_ = true;
  asio::post(s_->strand, [s = s_] { s->Start(); });
}

void Link::RequestStop() {
  s_->stop = true;
  asio::post(s_->strand, [s = s_] {
    s->StopDialing();
    if (s->conn) s->conn->Close();
  });
}

void Link::Close() {
  asio::post(s_->strand, [s = s_] {
    if (s->conn && !s->conn->closed()) s->conn->Close();
    if (s->Ending()) s->StopDialing();
  });
}

ActionResult Link::Dispatch(const std::string& action, const nlohmann::json& data) {
  return s_->Dispatch(action, data);
}

// ---- Framework ----------------------------------------------------------------

namespace {

std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal " + std::to_string(signo);
  }
}

// The service manager's status line: "ready" or what is not ready, then the
// figures the parts add ("ready; models: 3 subscribed, 0 waiting").
std::string ReadinessSummary() {
  auto report = metrics::ProcessReadiness().Evaluate();
  std::string out = report.ready ? "ready" : "";
  for (const auto& [name, reason] : report.notReady) {
    if (!out.empty()) out += "; ";
    out += reason.empty() ? name : reason;
  }
  for (const std::string& figure : report.summary) out += "; " + figure;
  return out;
}

}  // namespace

void StopStep(app& a, Link& link) {
  a.stopped.cancel();
  link.Close();
  if (a.mqtt) a.mqtt->Close();
  if (a.broker) a.broker->Close();
}

Framework::Framework(app& a, Driver& driver, FrameworkOptions opts)
    : a_(a),
      driver_(driver),
      opts_(std::move(opts)),
      own_io_(opts_.io == nullptr && a.executor == nullptr ? std::make_unique<IoRuntime>(1) : nullptr),
      io_(opts_.io != nullptr ? *opts_.io : a.executor != nullptr ? *a.executor : own_io_->context()),
      pool_(3, std::chrono::seconds(30)) {
  if (!opts_.link.fetch) opts_.link.fetch = AppConfigFetch(a_);
  notifier_ = std::make_unique<SystemdNotifier>(io_, ReadinessSummary);
  LinkOptions link = opts_.link;
  link.io = &io_;
  link.pool = &pool_;
  link.on_connected = [n = notifier_.get(), next = std::move(link.on_connected)] {
    n->Ready();
    if (next) next();
  };
  link_ = std::make_unique<Link>(a_, driver_, flags_, std::move(link));
  PollOptions poll = opts_.poll;
  poll.io = &io_;
  poll.pool = &pool_;
  poller_ = std::make_unique<ConfigPoller>(a_, driver_, flags_, std::move(poll));
}

Framework::~Framework() {
  poller_.reset();
  link_.reset();
  notifier_.reset();
}

void Framework::Begin() {
  notifier_->Begin();
  link_->Begin();
  poller_->Begin();
}

int Framework::Run() {
  a_.stopped = Cancel::Root();
  // Signals 15 and 2 end the process, 1 reloads. Signal 9 cannot be caught: it
  // ends the process at once, without the shutdown below.
  SignalWatch signals(io_, [this] { ReloadOnSignal(); });
  Begin();
  const int signo = signals.WaitTerminate();  // a second one acts as usual
  Shutdown(SignalName(signo));
  if (a_.metricsServer) a_.metricsServer->Stop();
  a_.Logger->flush();
  return 0;
}

void Framework::ReloadOnSignal() {
  if (a_.drain.draining()) {
    a_.Logger->info("收到SIGHUP, 驱动正在停止, 不重新加载配置");
    return;
  }
  // One queued reload fetches the newest configuration for every SIGHUP that
  // came while it waited.
  if (reload_queued_.exchange(true)) return;
  pool_.Post([this] {
    reload_queued_ = false;
    auto& log = *a_.Logger;
    Drain::Ticket ticket = a_.drain.Enter();
    if (!ticket) {
      log.info("收到SIGHUP, 驱动正在停止, 不重新加载配置");
      return;
    }
    // The service manager holds its reload job until READY=1 follows.
    notifier_->Reloading();
    ActionResult r = LoadConfiguration(a_, driver_, flags_, opts_.link.fetch, /*start=*/false, "sighup");
    notifier_->Reloaded();
    const std::string text = r.result.is_object() ? r.result.value("message", std::string()) : std::string();
    if (r.code == 200) {
      log.info("收到SIGHUP, " + text);
    } else {
      log.warn("收到SIGHUP, 重新加载配置失败, " + text);
    }
  });
}

void Framework::Shutdown(const std::string& signal_name) {
  auto& log = *a_.Logger;
  notifier_->Stopping();
  poller_->RequestStop();  // no automatic start from now on
  std::chrono::milliseconds limit{5000};
  if (opts_.drain_limit) {
    limit = *opts_.drain_limit;
  }
  if (!a_.drain.Run(limit)) {
    if (opts_.acked_on_receipt) {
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
  if (auto err = driver_.Stop(a_)) log.warn("驱动停止, " + err.message());
  StopStep(a_, *link_);
  log.debug("关闭服务, " + signal_name);
}

}  // namespace tarvex::host
