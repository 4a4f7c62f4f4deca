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
};
// Registered on first use.
HostMetrics& Metrics();

// Counts one configuration load (a start or reload request, or the automatic start).
void CountConfigLoad(const std::string& trigger, const std::string& outcome);

// The build's commit (short hash), or "unknown" when built outside a git checkout.
const char* GitCommit();

// Registers the gauges and readiness checks that read the application object
// (build info, broker connections, link, shutdown) and starts the endpoint on
// metrics.listen unless it is empty. A listener that cannot start (address in
// use, bad address) ends the process with status 2 after one error line. a must outlive the process (as NewApp's does);
// the endpoint runs on io.
void ServeMetrics(app& a, boost::asio::io_context& io);

}  // namespace tarvex::host
