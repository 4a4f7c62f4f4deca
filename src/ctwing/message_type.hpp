#pragma once
// What the handling of a push message reads of its payload before anything
// else: the kind of the top-level value and its "messageType" member.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::ctwing {

struct MessageTypeInfo {
  nlohmann::json::value_t top = nlohmann::json::value_t::discarded;  // discarded: not JSON
  bool hasType = false;                                              // a top-level "messageType" member
  nlohmann::json::value_t typeKind = nlohmann::json::value_t::null;  // the kind of its (last) value
  std::string type;                                                  // its text when that is a string
};

// One pass over the payload without building the document; where that pass
// gives up (anything the full reader treats specially), the full reader's answer.
MessageTypeInfo ScanMessageType(std::string_view payload);

// The same from the full reader alone.
MessageTypeInfo ReadMessageType(std::string_view payload);

}  // namespace tarvex::ctwing
