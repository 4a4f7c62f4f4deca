#pragma once
// The operations endpoint: GET /metrics (Prometheus text format 0.0.4), /healthz
// (200 while the process serves) and /readyz (200 when every readiness check
// passes, else 503 with a JSON body naming what is not ready).
//
// It runs on the io_context it is handed, on a strand of its own; Stop or the
// destructor ends its work there and waits for it. A client cannot hold the
// driver up: requests are read with a time limit and a size limit, every
// connection is served asynchronously, and connections beyond the limit are
// closed at once.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "common/metrics.hpp"

namespace tarvex::host {

struct MetricsServerOptions {
  std::chrono::milliseconds read_timeout{10000};   // a whole request, and the idle time between requests
  std::chrono::milliseconds write_timeout{10000};  // a whole response
  std::size_t max_connections = 32;
};

struct ListenAddress {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" or "[v6]:port"; both parts are required.
Result<ListenAddress> ParseListenAddress(const std::string& text);

class MetricsServer {
 public:
  // Binds to listen ("host:port"; port 0 picks a free one) and starts serving
  // on io, which must outlive the server.
  static Result<std::unique_ptr<MetricsServer>> Start(boost::asio::io_context& io, const std::string& listen,
                                                      const metrics::Registry& registry,
                                                      const metrics::Readiness& readiness,
                                                      MetricsServerOptions opts = {});
  ~MetricsServer();  // Stop
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Closes the listener and every connection and waits until their handlers
  // have run. Not from one of the context's threads.
  void Stop();
  // The bound address as "host:port".
  std::string Address() const;
  int Port() const;

  struct Impl;

 private:
  explicit MetricsServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvex::host
