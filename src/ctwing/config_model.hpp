#pragma once
// The driver's working configuration as the platform hands it over: a JSON array
// of models, each with its CTWing settings, scripts, tags and devices.
//
// Decoding follows the system's record rules: keys match without regard to ASCII
// case (an exact match preferred), unknown keys are ignored, null leaves a field
// empty, and a value of the wrong JSON type anywhere fails the whole document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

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

// A configured tag. The scaling members stay raw JSON (null when absent); point
// publishing interprets them. Other members (the schema's "unit") are dropped.
struct Tag {
  std::string ID;            // "id"
  std::string Name;          // "name"
  nlohmann::json TagValue;   // "tagValue": an object or null
  nlohmann::json Fixed;      // "fixed": any value
  nlohmann::json Mod;        // "mod": any value
  nlohmann::json Range;      // "range": any value
};

struct FormField {
  std::string Name;  // "name"
  std::string Type;  // "type"
};

struct Op {
  std::string Action;  // "action"
  std::string Param;   // "param"
  int64_t Speed = 0;   // "speed"
};

struct RunCMDParams {
  std::string Speed;   // "speed"
  std::string Preset;  // "preset"
};

// A command definition; nothing reads it, but it must decode.
struct RunCMD {
  std::string Name;              // "name"
  std::vector<FormField> Form;   // "form"
  std::vector<Op> Ops;           // "ops"
  RunCMDParams Params;           // "params"
};

struct ModelInfo {
  std::string Driver;                               // "driver", not read
  ::tarvex::ctwing::ModelDriverSettings Settings;   // "settings"
  std::vector<Tag> Tags;                            // "tags"
  std::vector<RunCMD> Commands;                     // "commands"
};

struct NodeDeviceSetting {
  std::string Driver;                               // "driver", not read
  ::tarvex::ctwing::NodeDriverSettings Settings;    // "settings"
  std::vector<Tag> Tags;                            // "tags"
  std::vector<RunCMD> Commands;                     // "commands"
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

// Decodes the configuration document. "null" is an empty list.
Result<Config> DecodeConfig(std::string_view document);

// Decodes the command object of a "run" request (already parsed JSON).
Result<CommandFromDriverManager> DecodeCommandFromDriverManager(const nlohmann::json& value);

}  // namespace tarvex::ctwing
