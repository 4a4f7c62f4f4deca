#include "host/observe/host_metrics.hpp"

#include <atomic>
#include <chrono>

#include "common/metrics_process.hpp"
#include "common/wall_millis.hpp"
#include "host/app.hpp"
#include "host/lifecycle/exit_now.hpp"
#include "host/observe/loggers.hpp"
#include "host/observe/metrics_server.hpp"
#include "host/config/startup.hpp"

namespace tarvex::host {

namespace {

std::atomic<bool>& Loaded() {
  static std::atomic<bool> loaded{false};
  return loaded;
}

}  // namespace

HostMetrics& Metrics() {
  static HostMetrics m = [] {
    auto& r = metrics::Process();
    HostMetrics h{
        r.AddGauge("tarvex_link_connected", "1 while the websocket to the driver manager is up, else 0.").Only(),
        r.AddCounter("tarvex_config_loads_total",
                     "Configuration loads by trigger (start, reload, automatic, sighup) and outcome (ok, fetch_failed, "
                     "failed).",
                     {"trigger", "outcome"}),
        r.AddGauge("tarvex_config_last_load_success",
                   "1 when the last configuration load succeeded, 0 when it failed (the configuration in force is "
                   "then the one before) or none has run yet.")
            .Only(),
        r.AddGauge("tarvex_config_last_load_timestamp_seconds",
                   "When the last configuration load ended, whatever its outcome, in Unix seconds; 0 before the first.")
            .Only(),
    };
    // Every combination shows 0 from the first scrape, so that rates and alerts
    // have a series before the first failure.
    for (const char* trigger : {"start", "reload", "automatic", "sighup"}) {
      for (const char* outcome : {"ok", "fetch_failed", "failed"}) h.configLoads.With({trigger, outcome});
    }
    return h;
  }();
  return m;
}

void CountConfigLoad(const std::string& trigger, const std::string& outcome) {
  HostMetrics& m = Metrics();
  m.configLoads.With({trigger, outcome}).Inc();
  const bool ok = outcome == "ok";
  m.lastLoadSuccess.Set(ok ? 1 : 0);
  m.lastLoadTimestamp.Set(WallSeconds());
  if (ok) Loaded().store(true);
}

bool ConfigurationLoaded() { return Loaded().load(); }

void ServeMetrics(app& a, boost::asio::io_context& io, const std::string& listen) {
  auto& r = metrics::Process();
  auto& ready = metrics::ProcessReadiness();
  Metrics();  // the link gauge and load counters show 0 from the first scrape

  r.AddGauge("tarvex_build_info", "Always 1; the labels name the running build.", {"version", "commit"})
      .With({Version(), GitCommit()})
      .Set(1);
  metrics::AddProcessMetrics(r);

  // The broker adapters keep their own state; it is read at each scrape.
  r.AddGaugeFunc("tarvex_mqtt_connected", "1 while the MQTT client is connected, else 0.", [&a] {
    return a.mqtt && a.mqtt->Connected() ? 1.0 : 0.0;
  });
  ready.Add("mqtt", [&a] {
    return a.mqtt && a.mqtt->Connected() ? std::string() : std::string("MQTT not connected");
  });
  if (a.broker) a.broker->Watch(r, ready);
  ready.Add("link", [] {
    return Metrics().linkConnected.Value() == 1 ? std::string() : std::string("driver-manager link down");
  });
  // Serving means a configuration is in force: not before the first load has
  // succeeded (a failed fetch or an undecodable document leaves none).
  ready.Add("configuration", [] {
    return ConfigurationLoaded() ? std::string() : std::string("waiting for configuration");
  });
  ready.Add("shutdown", [&a] {
    Drain* d = a.ShutdownDrain();
    return d != nullptr && d->draining() ? std::string("shutting down") : std::string();
  });

  if (listen.empty()) return;
  auto server = MetricsServer::Start(io, listen, r, ready);
  if (!server) {
    // Another instance on the same port would otherwise run unwatched, its
    // scrapes answered by the first: a configuration error, as a bad flag is.
    StandardLogger()->error("指标服务启动失败, " + server.error().message() +
                            ", 请检查metrics.listen (每个实例须有自己的端口)");
    ExitNow(2);
  }
  StandardLogger()->info("指标服务监听 " + (*server)->Address());
  a.metricsServer = std::move(server).value();
}

}  // namespace tarvex::host
