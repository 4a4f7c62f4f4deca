// Decoding of the platform's data records, on the shared record reader.
#include "common/json.hpp"
#include "platform/types.hpp"

namespace tarvex::json::detail {
template <>
struct TypeNameOf<platform::RealTimeData> {
  static std::string get() { return "RealTimeData"; }
};
template <>
struct TypeNameOf<platform::Series> {
  static std::string get() { return "Series"; }
};
template <>
struct TypeNameOf<platform::Results> {
  static std::string get() { return "Results"; }
};
}  // namespace tarvex::json::detail

namespace tarvex::platform {
namespace {

// Numbers from the platform are read as written: an integer field takes no
// fraction and no exponent.
const json::DecodeOptions kStrict{.strict_integers = true};

}  // namespace

// Element decoders, found by the shared list decoder through argument lookup.
void Decode(const nlohmann::json& v, RealTimeData& out, json::detail::Ctx& c) {
  if (!v.is_object() && !v.is_null()) return c.Fail(v, "RealTimeData");
  json::Fields f(v, c.path, *c.opts);
  f.Text("tagId", out.tag_id).Text("uid", out.uid).Int64("time", out.time).Raw("value", out.value);
  if (!f.ok()) *c.err = f.error();
}

void Decode(const nlohmann::json& v, Series& out, json::detail::Ctx& c) {
  if (!v.is_object() && !v.is_null()) return c.Fail(v, "Series");
  json::Fields f(v, c.path, *c.opts);
  f.Text("name", out.name).Get("columns", out.columns).Get("values", out.values);
  if (!f.ok()) *c.err = f.error();
}

void Decode(const nlohmann::json& v, Results& out, json::detail::Ctx& c) {
  if (!v.is_object() && !v.is_null()) return c.Fail(v, "Results");
  json::Fields f(v, c.path, *c.opts);
  f.Get("series", out.series);
  if (!f.ok()) *c.err = f.error();
}

Error Decode(const nlohmann::json& doc, std::vector<RealTimeData>& out) {
  if (!doc.is_array() && !doc.is_null()) {
    return Error::Of("json: cannot decode " + std::string(json::KindName(doc)) + " into value of type []RealTimeData");
  }
  Error err;
  json::detail::Ctx c{"RealTimeData", &kStrict, &err};
  json::detail::Decode(doc, out, c);
  return err;
}

Error Decode(const nlohmann::json& doc, QueryData& out) {
  json::Fields f(doc, "QueryData", kStrict);
  f.Get("results", out.results);
  return f.error();
}

}  // namespace tarvex::platform
