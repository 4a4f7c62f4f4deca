#pragma once
// The host services a subscription's messages reach: points and device events
// go out through the publisher (whose drain the intake registers with), run
// logs of command responses through the device logs, lines through the logger.
#include <concepts>

#include "host/driver_services.hpp"

namespace tarvex::ctwing {

struct UplinkServices {
  UplinkServices(host::Publisher& p, host::DeviceLogs& d, host::LoggerSource& l)
      : publisher(p), deviceLogs(d), logger(l) {}
  // One object offering all three, as the host's application does.
  template <class Host>
    requires std::derived_from<Host, host::Publisher> && std::derived_from<Host, host::DeviceLogs> &&
             std::derived_from<Host, host::LoggerSource>
  UplinkServices(Host& h) : UplinkServices(h, h, h) {}  // NOLINT: implicit, the application stands for all three

  host::Publisher& publisher;
  host::DeviceLogs& deviceLogs;
  host::LoggerSource& logger;
};

}  // namespace tarvex::ctwing
