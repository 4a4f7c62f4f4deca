#pragma once
// What a driver hands to the framework for publishing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::host {

struct Tag;  // point_publisher.hpp, with DecodeTag for a tag's JSON form

struct Field {
  // The field's tag, decoded once (a driver decodes its tags when it takes its
  // configuration and shares them between points); null: the field is skipped.
  std::shared_ptr<const Tag> tag;
  nlohmann::json value;  // the measured value, any JSON value
};

struct Point {
  std::string id;
  std::vector<Field> fields;
  int64_t unix_time = 0;  // ms since the epoch; 0 = now
  std::optional<std::map<std::string, std::string>> field_types;
};

struct Event {
  std::string id;
  std::string event_id;
  int64_t unix_time = 0;
  nlohmann::json data;
};

struct Log {
  std::string serial_no;
  std::string status;
  int64_t unix_time = 0;
  std::string desc;
};

}  // namespace tarvex::host
