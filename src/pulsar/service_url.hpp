#pragma once
// Service and broker addresses ("pulsar://host:port", "pulsar+ssl://host:port")
// and topic names.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvex::pulsar {

struct BrokerAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string Url() const;  // canonical "scheme://host:port", the connection-pool key
  bool operator==(const BrokerAddress&) const = default;
};

// Parses a service or broker URL. A list "host1:p,host2:p" uses its first entry;
// a missing port is 6650 (plain) or 6651 (TLS).
Result<BrokerAddress> ParseServiceUrl(std::string_view url);

// "tenant/namespace/topic" means "persistent://tenant/namespace/topic"; names with
// a domain are kept as they are.
Result<std::string> NormalizeTopic(std::string_view topic);

std::string PartitionTopic(const std::string& topic, uint32_t index);

}  // namespace tarvex::pulsar
