#pragma once
// Who this driver instance is to the platform: the connection info of the link,
// the configuration fetch and every topic name carry it.
#include <string>

namespace tarvex::host {

struct Identity {
  std::string project = "default";  // a level of every topic
  std::string driverId;
  std::string driverName;
  std::string distributed;
  std::string serviceId;  // a fresh UUID per process: the platform tells instances apart by it
};

}  // namespace tarvex::host
