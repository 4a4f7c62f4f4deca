#pragma once
// Records the platform answers with on its data endpoints.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tarvex::platform {

// One latest value of one tag ("tagId", "uid", "time", "value").
struct RealTimeData {
  std::string tag_id;
  std::string uid;
  std::int64_t time = 0;
  nlohmann::json value;  // any JSON value; null when absent
};

// One series of a data query ("name", "columns", "values").
struct Series {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> values;  // rows of any JSON values
};

// One result of a data query ("series").
struct Results {
  std::vector<Series> series;
};

// The answer of a data query ("results").
struct QueryData {
  std::vector<Results> results;
};

// Decoders with the system's record rules (keys case-insensitive, unknown keys
// ignored, null leaves a field empty, a value of the wrong type fails). A null
// document leaves out empty.
Error Decode(const nlohmann::json& doc, std::vector<RealTimeData>& out);
Error Decode(const nlohmann::json& doc, QueryData& out);

}  // namespace tarvex::platform
