#pragma once
// Placeholder until the REST client lands: only what the framework calls.
#include <memory>
#include <string>

#include "common/error.hpp"

namespace tarvex::platform {

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::string> DriverConfig(const std::string& project_id, const std::string& driver_id,
                                           const std::string& service_id) = 0;
};

std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host, int port,
                                  const std::string& project_id, const std::string& ak, const std::string& sk);

}  // namespace tarvex::platform
