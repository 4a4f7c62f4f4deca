#pragma once
// The push message types the driver knows, and what the handling of a push
// message reads of its payload before anything else: the kind of the
// top-level value and its "messageType" member.
//
// A new type is one row of kMessageTypes (and its enumerator): its name on
// the wire, the line its receipt is logged with, and where it goes.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::ctwing {

enum class MessageType {
  kUnknown,  // any other text
  kDataReport,
  kDataReportTupUnion,
  kEventReport,
  kDeviceOnlineOfflineReport,
  kCommandResponse,
};

// What a message becomes when DeviceOutcomes takes it (each switched on apart).
enum class OutcomeKind { kCommandResponse, kPresence, kDeviceEvent };

// Where the listener hands a message of a known type.
enum class MessageRoute {
  kDataPoints,  // the model's parse script, then points
  kOutcome,     // DeviceOutcomes as its outcome kind, where that is switched on; else only logged
  kLogged,      // only logged: the driver publishes nothing for it
};

struct MessageTypeRow {
  MessageType type;
  std::string_view wire;      // the "messageType" text, compared exactly
  std::string_view received;  // the debug line on receipt, before ",<payload>"
  MessageRoute route;
  OutcomeKind outcome = OutcomeKind::kDeviceEvent;  // with kOutcome
};

inline constexpr MessageTypeRow kMessageTypes[] = {
    {MessageType::kDataReport, "dataReport", "接收天翼云设备数据变化消息", MessageRoute::kDataPoints},
    {MessageType::kDataReportTupUnion, "dataReportTupUnion", "接收天翼云TUP合并数据变化", MessageRoute::kLogged},
    {MessageType::kEventReport, "eventReport", "接收天翼云设备事件上报", MessageRoute::kOutcome,
     OutcomeKind::kDeviceEvent},
    {MessageType::kDeviceOnlineOfflineReport, "deviceOnlineOfflineReport", "接收天翼云设备上下线",
     MessageRoute::kOutcome, OutcomeKind::kPresence},
    {MessageType::kCommandResponse, "commandResponse", "接收天翼云设备命令响应", MessageRoute::kOutcome,
     OutcomeKind::kCommandResponse},
};

// The type a "messageType" text names; kUnknown for any other.
constexpr MessageType ParseMessageType(std::string_view wire) {
  for (const MessageTypeRow& row : kMessageTypes) {
    if (row.wire == wire) return row.type;
  }
  return MessageType::kUnknown;
}

// The row of a known type; null for kUnknown.
constexpr const MessageTypeRow* MessageTypeRowOf(MessageType type) {
  for (const MessageTypeRow& row : kMessageTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

struct MessageTypeInfo {
  nlohmann::json::value_t top = nlohmann::json::value_t::discarded;  // discarded: not JSON
  bool hasType = false;                                              // a top-level "messageType" member
  nlohmann::json::value_t typeKind = nlohmann::json::value_t::null;  // the kind of its (last) value
  std::string type;                                                  // its text when that is a string
  MessageType messageType = MessageType::kUnknown;                   // what that text names
};

// One pass over the payload without building the document; where that pass
// gives up (anything the full reader treats specially), the full reader's answer.
MessageTypeInfo ScanMessageType(std::string_view payload);

// The same from the full reader alone.
MessageTypeInfo ReadMessageType(std::string_view payload);

}  // namespace tarvex::ctwing
