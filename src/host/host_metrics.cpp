/*
 * Publishes the state of the process in the shared metrics registry and starts the endpoint that
 * serves it. Metrics() registers the link gauge and the load counter once and returns references
 * that the link task updates; ServeMetrics adds fixed values and callbacks that read the
 * application object when asked. Registration comes before the listener starts, so the first
 * scrape already sees what is set up here.
 */
#include "host/host_metrics.hpp"

#include <chrono>

#include "host/app.hpp"
#include "host/loggers.hpp"
#include "host/metrics_server.hpp"
#include "host/startup.hpp"

namespace tarvex::host {

HostMetrics& Metrics() {
  auto& r = metrics::Process();
  // Built once, on the first call; the language makes concurrent first calls wait, so the names
  // are registered a single time.
  static HostMetrics m{
      r.AddGauge("tarvex_link_connected", "1 while the websocket to the driver manager is up, else 0.").Only(),
      r.AddCounter("tarvex_config_loads_total",
                   "Configuration loads by trigger (start, reload, automatic) and outcome (ok, fetch_failed, "
                   "failed).",
                   {"trigger", "outcome"}),
  };
  return m;
}

void CountConfigLoad(const std::string& trigger, const std::string& outcome) {
  // The values must follow the label order given at registration: ("reload", "ok") raises
  // trigger="reload", outcome="ok".
  Metrics().configLoads.With({trigger, outcome}).Inc();
}

void ServeMetrics(app& a, boost::asio::io_context& io) {
  auto& r = metrics::Process();
  auto& ready = metrics::ProcessReadiness();
  Metrics();  // the link gauge and load counters show 0 from the first scrape

  r.AddGauge("tarvex_build_info", "Always 1; the labels name the running build.", {"version", "commit"})
      .With({VERSION, GitCommit()})
      .Set(1);
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.AddGaugeFunc("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
                 [started] { return started; });

  if (a.config != nullptr) {
    r.AddGauge("tarvex_uplink_in_flight_limit", "The uplink.maxInFlight setting: most reports handled at once.")
        .Only()
        .Set(a.config->GetInt("uplink.maxInFlight"));
  }

  // The broker adapters keep their own state; it is read at each scrape.
  r.AddGaugeFunc("tarvex_mqtt_connected", "1 while the MQTT client is connected, else 0.", [&a] {
    return a.mqtt && a.mqtt->Connected() ? 1.0 : 0.0;
  });
  // A check answers with an empty string when it passes and with the reason when not; a missing
  // client counts as not connected.
  ready.Add("mqtt", [&a] {
    return a.mqtt && a.mqtt->Connected() ? std::string() : std::string("MQTT not connected");
  });
  if (a.broker) a.broker->Watch(r, ready);
  ready.Add("link", [] {
    return Metrics().linkConnected.Value() == 1 ? std::string() : std::string("driver-manager link down");
  });
  ready.Add("shutdown", [&a] {
    Drain* d = a.ShutdownDrain();
    return d != nullptr && d->draining() ? std::string("shutting down") : std::string();
  });

  const std::string listen = a.config != nullptr ? a.config->GetString("metrics.listen") : std::string();
  // No configuration or an empty address leaves the metrics registered but starts no endpoint.
  if (listen.empty()) return;
  auto server = MetricsServer::Start(io, listen, r, ready);
  if (!server) {
    StandardLogger()->error("指标服务启动失败, " + server.error().message());
    return;
  }
  StandardLogger()->info("指标服务监听 " + (*server)->Address());
  a.metricsServer = std::move(server).value();
}

}  // namespace tarvex::host
