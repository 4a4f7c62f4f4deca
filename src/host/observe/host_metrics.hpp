#pragma once
// The framework's own metrics and readiness checks, in the process registry
// (names and meaning in docs/OPERATIONS.md).
#include <memory>
#include <string>

#include "common/metrics.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvex::host {

class app;

struct HostMetrics {
  metrics::Gauge& linkConnected;  // 1 while the driver-manager websocket is up
  // tarvex_config_loads_total{trigger="start|reload|automatic", outcome="ok|fetch_failed|failed"}
  metrics::Family<metrics::Counter>& configLoads;
  // 1 when the last load (fetch and driver) succeeded, 0 when it failed or none
  // has run; the configuration in force is the last successful one.
  metrics::Gauge& lastLoadSuccess;
  metrics::Gauge& lastLoadTimestamp;  // when the last load ended, Unix seconds; 0 before the first
};
// Registered on first use.
HostMetrics& Metrics();

// Counts one configuration load (a start or reload request, the automatic
// start or SIGHUP) and records it as the last one; "ok" also ends the wait for
// a first configuration.
void CountConfigLoad(const std::string& trigger, const std::string& outcome);
// Whether a configuration load has succeeded in this process. Until then the
// readiness check "configuration" says "waiting for configuration".
bool ConfigurationLoaded();

// The build's commit (short hash), or "unknown" when built outside a git checkout.
const char* GitCommit();

// Registers the gauges and readiness checks that read the application object
// (build info, broker connections, link, shutdown) and starts the endpoint on
// metrics.listen unless it is empty. A listener that cannot start (address in
// use, bad address) ends the process with status 2 after one error line. a must outlive the process (as NewApp's does);
// the endpoint runs on io.
void ServeMetrics(app& a, boost::asio::io_context& io, const std::string& listen);

}  // namespace tarvex::host
