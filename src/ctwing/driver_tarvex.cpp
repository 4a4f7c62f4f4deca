#include "ctwing/driver_tarvex.hpp"

#include <cctype>
#include <climits>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/json.hpp"
#include "common/log_text.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/schema.hpp"
#include "common/encoding.hpp"

namespace tarvex::ctwing {

namespace {

bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kSecrets[] = {"token", "ak", "sk", "masterkey"};
  for (std::string_view s : kSecrets) {
    if (EqualFoldAscii(key, s)) return true;
  }
  return false;
}

void MaskSecrets(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      nlohmann::json& member = it.value();
      bool empty = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
      if (IsSecretKey(it.key()) && !empty) {
        member = "***";
      } else {
        MaskSecrets(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskSecrets(e);
  }
}

}  // namespace

// The configuration document as it may be logged: the CTWing token and the AEP
// credentials ("token", "ak", "sk", "masterKey", in any letter case) read "***".
// A document that is not JSON is not echoed at all, as it may hold them in any form.
std::string MaskedDocument(const std::string& document) {
  auto parsed = tarvex::json::Parse(document);
  if (!parsed.ok()) return "<" + std::to_string(document.size()) + " bytes, not JSON>";
  MaskSecrets(parsed.value());
  return tarvex::json::Encode(parsed.value());
}

DriverTarvex::DriverTarvex(DriverTarvexDeps deps)
    : script_(std::move(deps.script)),
      runLogs_(deps.runLogs),
      startScript_(std::move(deps.startScript)),
      newMqClient_(std::move(deps.newMqClient)),
      registries_(deps.registries),
      root_(deps.root ? *deps.root : Cancel::Root()),
      out_(deps.out),
      subscribedModels_(deps.subscribedModels),
      scriptSlot_(deps.scriptSlot),
      aep_(std::move(deps.aep)),
      // Threads only while commands come: a burst gets up to the bound, a quiet
      // minute takes them away again.
      commandWorkers_(deps.commandWorkers, std::chrono::seconds(30)) {
  ShowDriverSeries();
}

std::unique_ptr<DriverTarvex> NewDriverTarvex(DriverTarvexDeps deps) {
  return std::make_unique<DriverTarvex>(std::move(deps));
}

Cancel DriverTarvex::renewSignal(const UplinkServices& services, bool keepReplaced, bool onlyIfSpent) {
  Cancel fresh = root_.Child();
  std::lock_guard<std::mutex> lk(mu_);
  services_.emplace(services);
  if (onlyIfSpent && ctx_ && !ctx_->cancelled()) return *ctx_;
  // A repeated Start overwrites a live signal whose clients stay in the client
  // registry; Stop must still reach them.
  if (keepReplaced && ctx_ && !ctx_->cancelled()) replaced_.push_back(*ctx_);
  ctx_ = fresh;
  return fresh;
}

std::optional<Cancel> DriverTarvex::CurrentSignal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ctx_;
}

Error DriverTarvex::Start(host::App& app, const std::string& config) {
  Cancel ctx = renewSignal(app, /*keepReplaced=*/true);
  auto log = app.GetLogger();
  if (log->should_log(spdlog::level::debug)) log->debug("start {}", MaskedDocument(config));

  reqScript settings;
  const int64_t port = script_.port;
  settings.Language = script_.language;
  if (script_.host.empty()) {
    settings.Host = "127.0.0.1";
    settings.Port = 9301;
  } else {
    settings.Host = script_.host;
    // A value beyond int reads as missing rather than wrapping to another port.
    settings.Port = (port >= INT_MIN && port <= INT_MAX) ? static_cast<int>(port) : 0;
  }
  if (!startScript_) return Error::Of("script client not available");
  if (Error err = startScript_(ctx, app, settings)) return err;

  return handleModels(config);
}

Error DriverTarvex::Reload(host::App& app, const std::string& config) {
  auto log = app.GetLogger();
  log->debug("Reload");
  // Nothing is stopped first: the pass applies the new configuration as a
  // difference, and one that does not decode changes nothing. The signal
  // stays while it is live (the kept subscriptions and the commands under way
  // run under it); after a Stop, or before any Start, a fresh one is made.
  renewSignal(app, /*keepReplaced=*/false, /*onlyIfSpent=*/true);
  if (Error err = configurationPass(config, /*fresh=*/true)) {
    log->warn("Reload失败, 配置无法解析, 保留当前配置: {}", err.message());
    return err;
  }
  log->debug("Reload成功");
  return Error();
}

Error DriverTarvex::Stop(host::App& app) {
  app.GetLogger()->debug("stop");
  std::vector<Cancel> signals;
  {
    std::lock_guard<std::mutex> lk(mu_);
    signals.swap(replaced_);
    if (ctx_) signals.push_back(*ctx_);
  }
  // The shutdown's Stop: the drain has ended, and a command still waiting for
  // a worker is not sent after it. Dropped before the running ones are
  // cancelled, which would free their workers for the next in the queue.
  host::Drain* drain = app.ShutdownDrain();
  if (drain != nullptr && drain->draining()) droppedCommands_ += commandWorkers_.DropQueued();
  // Cancelled outside the guard: cancellation runs the waiters' callbacks.
  for (const Cancel& c : signals) c.cancel();
  return Error();
}

Result<std::string> DriverTarvex::Schema(host::App& app) {
  app.GetLogger()->info("请求驱动schema");
  return std::string(schema);
}

host::AnyResult DriverTarvex::Debug(host::App& app, const std::string& data) {
  app.GetLogger()->debug("debug {}", data);
  return std::optional<nlohmann::json>(nlohmann::json::array({1, 2, 3}));
}

// Nothing is written: the driver manager gets an error rather than a success
// it would take for a written value. Commands to a device go through run.
host::AnyResult DriverTarvex::WriteTag(host::App& app, const host::Command& cmd) {
  app.GetLogger()->warn("WriteTag未实现, 资产ID:{}, {}", EscapeForLog(cmd.node_id), kWriteTagRefused);
  return Error::Of(kWriteTagRefused);
}

}  // namespace tarvex::ctwing
