#pragma once
// The driver's working configuration as the platform hands it over: a JSON array
// of models, each with its CTWing settings, scripts, tags and devices.
//
// Decoding follows the system's record rules: keys match without regard to ASCII
// case (an exact match preferred), unknown keys are ignored, null leaves a field
// empty, and a value of the wrong JSON type anywhere fails the whole document
// (its first such value by the records' field order, or the parse error).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "host/publish/point_publisher.hpp"

namespace tarvex::ctwing {

// The model's CTWing settings. The schema spells the product id key "productID";
// the case-insensitive match fills ProductId from it.
struct ModelDriverSettings {
  std::string TenantId;       // "tenantId"
  std::string Token;          // "token"
  std::string Topic;          // "topic", names separated by ";"
  std::string ParseHandle;    // "parseHandle", the parse script
  std::string CommandHandle;  // "commandHandle", the command script
  std::string AppKey;         // "ak"
  std::string Secret;         // "sk"
  std::string ProductId;      // "productId"
  std::string MasterKey;      // "masterKey"
  std::string Operator;       // "operator"
};

struct NodeDriverSettings {
  std::string DeviceCustomID;  // "deviceCustomID", the id the parse script reports
  std::string CtwingDeviceID;  // "ctwingDeviceID"
  std::string DeviceProtoID;   // "deviceProtoID"
};

// A configured tag, decoded once into the form point publishing reads ("id",
// "name", "tagValue", "fixed", "mod", "range"; other members, such as the
// schema's "unit", are dropped). The document only requires "tagValue" to be an
// object; a tag whose other members do not fit that form still decodes, without
// a form: values for it are matched and then left out, and Error says why.
struct Tag {
  std::string ID;                             // "id"
  std::shared_ptr<const host::Tag> Decoded;   // null when the tag has no valid form
  std::string Error;                          // why not
};

// Both parts below also have "commands", the command definitions: nothing
// reads them, so they are checked against their form and not kept. A
// definition is {"name": text, "form": [{"name": text, "type": text}],
// "ops": [{"action": text, "param": text, "speed": integer}],
// "params": {"speed": text, "preset": text}}.
struct ModelInfo {
  std::string Driver;                               // "driver", not read
  ::tarvex::ctwing::ModelDriverSettings Settings;   // "settings"
  std::vector<Tag> Tags;                            // "tags"
};

struct NodeDeviceSetting {
  std::string Driver;                               // "driver", not read
  ::tarvex::ctwing::NodeDriverSettings Settings;    // "settings"
  std::vector<Tag> Tags;                            // "tags"
};

struct NodeInfo {
  std::string ID;                                       // "id", the node id
  std::string Name;                                     // "name"
  ::tarvex::ctwing::NodeDeviceSetting NodeDeviceSetting;  // "device"
};

struct model {
  std::string ID;                               // "id"
  std::string Name;                             // "name"
  ::tarvex::ctwing::ModelInfo ModelInfo;        // "device"
  std::vector<NodeInfo> NodeInfos;              // "devices"
};

using Config = std::vector<model>;

// The command object of a "run" request.
struct Form {
  std::string Ioway;  // "ioway"
  std::string Name;   // "name"
  std::string Type;   // "type"
};

// Keeps nothing of its element; each element must be an object or null.
struct Ops {};

struct CommandFromDriverManager {
  std::vector<::tarvex::ctwing::Form> Form;  // "form"
  std::string Name;                          // "name"
  std::vector<::tarvex::ctwing::Ops> Ops;    // "ops", only the count is used
  nlohmann::json Params;                     // "params": an object or null
};

// Takes the models of a document as they are decoded, each followed by its
// devices, so that a large document is never held decoded as a whole. What it
// is handed is valid during the call only (move out what is kept).
class ConfigVisitor {
 public:
  virtual ~ConfigVisitor() = default;
  // A model with everything but its devices (NodeInfos stays empty);
  // hasDevices: its device list has at least one element.
  virtual void OnModel(model& m, bool hasDevices) = 0;
  // A device of the model handed over last, in list order.
  virtual void OnDevice(NodeInfo& n) = 0;
  // The model's device list ended; count: its elements, null ones included.
  virtual void OnModelEnd(std::size_t count) = 0;
};

// Decodes the configuration document ("null" is an empty list), handing it to
// visitor piece by piece. On an error visitor may have been handed part of the
// document already: it must drop what it made of it.
Error DecodeConfig(std::string_view document, ConfigVisitor& visitor);
// The same, the whole document at once.
Result<Config> DecodeConfig(std::string_view document);

// Decodes one tag as the document's tags are decoded: a JSON object (or null).
Result<Tag> DecodeConfigTag(std::string_view tag);

// Decodes the command object of a "run" request (already parsed JSON).
Result<CommandFromDriverManager> DecodeCommandFromDriverManager(const nlohmann::json& value);

}  // namespace tarvex::ctwing
