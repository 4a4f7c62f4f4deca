#pragma once
// A JSON value in the default text form of the platform's log lines ("%v"):
// map[k:v ...] for objects, [a b] for lists, bare text, <nil> for null and
// numbers as the JSON module writes them.
#include <string>

#include <nlohmann/json.hpp>

namespace tarvex {

void AppendValueText(std::string& out, const nlohmann::json& v);

}  // namespace tarvex
