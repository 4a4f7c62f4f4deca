#pragma once
// Topic rules of the MQTT side: which ids can be a topic level, and where
// forwarded logs go. (Points, events and run logs: host/brokers/routes.hpp.)
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvex::host {

// Whether id can stand as one level of an MQTT topic. The broker drops a client
// that publishes to a topic with a wildcard (+, #) or with text it refuses as
// UTF-8 (NUL and other control characters, invalid or non-character code
// points), so such an id must be refused before it reaches a topic. The error
// names the id (quoted, escaped) and the reason.
Error CheckTopicLevel(std::string_view id);

// Forwarded logs always go over MQTT: "logs/<project>/<level>/<uid>".
std::string LogTopic(const std::string& project, std::string_view level, const std::string& uid);

}  // namespace tarvex::host
