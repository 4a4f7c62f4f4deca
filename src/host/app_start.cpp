// Run and Start of the app: the framework until a termination signal, then the shutdown.
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "host/app.hpp"
#include "host/exit_now.hpp"
#include "host/link.hpp"
#include "host/loggers.hpp"

namespace tarvex::host {

namespace {
std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal " + std::to_string(signo);
  }
}
}  // namespace

int app::Run(Driver& driver, std::vector<Handler*> handlers) {
  stopped = false;
  // Signals 15 and 2. Signal 9 cannot be caught: it ends the process at once,
  // without the shutdown below.
  boost::asio::io_context signal_io;
  boost::asio::signal_set signals(signal_io, SIGTERM, SIGINT);
  int signo = 0;
  signals.async_wait([&signo](const boost::system::error_code& ec, int s) {
    if (!ec) signo = s;
  });

  for (Handler* h : handlers) h->Start();

  // Never destroyed: the process ends after this returns without waiting for
  // the link task, which may be inside a driver operation.
  FrameworkOptions options;
  options.link.dial.io = executor;
  auto* framework = new Framework(*this, driver, std::move(options));
  framework->Begin();

  signal_io.run();  // until the first signal
  boost::system::error_code ignored;
  signals.clear(ignored);  // stop listening: a second signal acts as usual

  framework->Shutdown(handlers, SignalName(signo));
  if (metricsServer) metricsServer->Stop();
  Logger->flush();
  return 0;
}

void app::Start(Driver& driver, std::vector<Handler*> handlers) { ExitNow(Run(driver, std::move(handlers))); }

}  // namespace tarvex::host
