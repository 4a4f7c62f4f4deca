#pragma once
// tarvex-script parse: a model's parse script run on recorded messages through
// the configured script service, and the points the driver would publish for
// them, made by the driver's own decoding, device lookup and point encoding.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "workbench/session.hpp"

namespace tarvex::workbench {

// One field of a point and what became of it.
struct FieldPreview {
  std::string tag;
  nlohmann::json raw;
  bool number = false;
  std::optional<double> converted;  // after scaling, rounding and multiplier
  std::optional<double> published;
  std::string outcome;  // kept, clamped by range, discarded by range, ...
  std::string reason;
};

// One element of the script's result.
struct ElementPreview {
  std::string id;                   // as the script reported it
  std::optional<std::string> node;  // the device it matched
  bool ok = false;                  // a point was made and encodes
  std::string reason;               // why not
  std::string destination;          // where the point would go (MQTT topic or exchange + key)
  std::optional<std::string> message;  // the point's message, as published
  std::vector<FieldPreview> fields;
};

struct MessagePreview {
  std::size_t index = 0;  // 1-based, in input order
  std::string topic;
  std::string messageType;
  bool ok = false;     // every point the message should give was made
  std::string error;   // why the message as a whole gave none
  std::string note;    // e.g. a type the driver does not publish
  std::optional<std::string> scriptResult;  // the script's answer as it came
  std::vector<ElementPreview> elements;
};

// One recorded message (as captured: topic and payload).
struct RecordedMessage {
  std::string topic;
  std::string payload;
};

// Reads the input: JSON lines as capture writes them, or one JSON message
// (a captured line, or a CTWing message itself with topic as given).
Result<std::vector<RecordedMessage>> ReadMessages(std::istream& in, const std::string& defaultTopic);

// One message given on the command line: a captured line, or the message
// itself (also when it is not JSON: the preview then says so).
RecordedMessage OneMessage(const std::string& text, const std::string& defaultTopic);

// Runs script on each message against the session's devices.
MessagePreview PreviewMessage(const Session& session, const std::string& script, const RecordedMessage& message,
                              std::size_t index);

void PrintTable(std::ostream& out, const MessagePreview& p);
nlohmann::json ToJson(const MessagePreview& p);

}  // namespace tarvex::workbench
