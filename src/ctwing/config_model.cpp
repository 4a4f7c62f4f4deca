#include "ctwing/config_model.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tarvex::ctwing {

namespace {

using nlohmann::json;
using tarvex::json::Fields;

// The configuration's integers take only numbers written without fraction or
// exponent; every "any" value holds its numbers as doubles.
const tarvex::json::DecodeOptions kOpts{.strict_integers = true};

// Reads a list of records. Each element gets its own reader (null elements stay
// empty); the first failure anywhere is kept in err and stops the decode.
template <class T, class Read>
void RecordList(Fields& parent, std::string_view key, const std::string& path, std::vector<T>& out,
                Error& err, Read read) {
  parent.Custom(key, [&](const json& v, Fields& f) {
    if (!v.is_array()) {
      f.Fail(key, v, "array");
      return;
    }
    std::vector<T> tmp(v.size());
    for (size_t i = 0; i < v.size() && !err; ++i) {
      std::string at = path + "." + std::string(key) + "[" + std::to_string(i) + "]";
      Fields e(v[i], at, kOpts);
      if (e.ok()) read(e, at, tmp[i]);
      if (!e.ok() && !err) err = e.error();
    }
    if (!err) out = std::move(tmp);
  });
}

// Any JSON value; null leaves it null.
void AnyValue(Fields& f, std::string_view key, json& out) {
  f.Raw(key, out);
  tarvex::json::NumbersToDouble(out);
}

// A JSON object with any members; null leaves it null.
void ObjectValue(Fields& f, std::string_view key, json& out) {
  f.Custom(key, [&](const json& v, Fields& self) {
    if (!v.is_object()) {
      self.Fail(key, v, "map[string]any");
      return;
    }
    out = v;
    tarvex::json::NumbersToDouble(out);
  });
}

void ReadTag(Fields& f, Tag& t) {
  f.Text("id", t.ID).Text("name", t.Name);
  ObjectValue(f, "tagValue", t.TagValue);
  AnyValue(f, "fixed", t.Fixed);
  AnyValue(f, "mod", t.Mod);
  AnyValue(f, "range", t.Range);
}

void ReadRunCMD(Fields& f, const std::string& path, RunCMD& c, Error& err) {
  f.Text("name", c.Name);
  RecordList(f, "form", path, c.Form, err, [](Fields& g, const std::string&, FormField& ff) {
    g.Text("name", ff.Name).Text("type", ff.Type);
  });
  RecordList(f, "ops", path, c.Ops, err, [](Fields& g, const std::string&, Op& o) {
    g.Text("action", o.Action).Text("param", o.Param).Int64("speed", o.Speed);
  });
  f.Object("params", [&](Fields& g) { g.Text("speed", c.Params.Speed).Text("preset", c.Params.Preset); });
}

void ReadModelSettings(Fields& f, ModelDriverSettings& s) {
  // The credentials' values never reach an error text (a number there would be quoted).
  f.Text("tenantId", s.TenantId)
      .Secret("token", s.Token)
      .Text("topic", s.Topic)
      .Text("parseHandle", s.ParseHandle)
      .Text("commandHandle", s.CommandHandle)
      .Secret("ak", s.AppKey)
      .Secret("sk", s.Secret)
      .Text("productId", s.ProductId)
      .Secret("masterKey", s.MasterKey)
      .Text("operator", s.Operator);
}

void ReadNodeSettings(Fields& f, NodeDriverSettings& s) {
  f.Text("deviceCustomID", s.DeviceCustomID).Text("ctwingDeviceID", s.CtwingDeviceID).Text("deviceProtoID", s.DeviceProtoID);
}

void ReadTags(Fields& f, const std::string& path, std::vector<Tag>& out, Error& err) {
  RecordList(f, "tags", path, out, err, [](Fields& g, const std::string&, Tag& t) { ReadTag(g, t); });
}

void ReadCommands(Fields& f, const std::string& path, std::vector<RunCMD>& out, Error& err) {
  RecordList(f, "commands", path, out, err,
             [&err](Fields& g, const std::string& at, RunCMD& c) { ReadRunCMD(g, at, c, err); });
}

void ReadNodeInfo(Fields& f, const std::string& path, NodeInfo& n, Error& err) {
  f.Text("id", n.ID).Text("name", n.Name);
  f.Object("device", [&](Fields& d) {
    NodeDeviceSetting& ds = n.NodeDeviceSetting;
    const std::string at = path + ".device";
    d.Text("driver", ds.Driver);
    d.Object("settings", [&](Fields& s) { ReadNodeSettings(s, ds.Settings); });
    ReadTags(d, at, ds.Tags, err);
    ReadCommands(d, at, ds.Commands, err);
  });
}

void ReadModel(Fields& f, const std::string& path, model& m, Error& err) {
  f.Text("id", m.ID).Text("name", m.Name);
  f.Object("device", [&](Fields& d) {
    ModelInfo& mi = m.ModelInfo;
    const std::string at = path + ".device";
    d.Text("driver", mi.Driver);
    d.Object("settings", [&](Fields& s) { ReadModelSettings(s, mi.Settings); });
    ReadTags(d, at, mi.Tags, err);
    ReadCommands(d, at, mi.Commands, err);
  });
  RecordList(f, "devices", path, m.NodeInfos, err,
             [&err](Fields& g, const std::string& at, NodeInfo& n) { ReadNodeInfo(g, at, n, err); });
}

// A parse error as it may leave the process. The parser quotes the token it
// stopped in ("...; last read: '<token>'", "number overflow parsing '<token>'"),
// and that token may be a credential or any text of the document: the quote is
// cut, the position and the reason stay.
Error UnquotedParseError(const Error& e) {
  std::string text = e.message();
  if (size_t at = text.find("; last read: '"); at != std::string::npos) {
    // What follows the quote names token kinds only.
    size_t expected = text.rfind("'; expected ");
    text = text.substr(0, at) + (expected != std::string::npos && expected >= at ? text.substr(expected + 1) : "");
  }
  if (size_t at = text.find(" parsing '"); at != std::string::npos) text.resize(at);
  return Error::Of(std::move(text));
}

}  // namespace

Result<Config> DecodeConfig(std::string_view document) {
  auto parsed = tarvex::json::Parse(document);
  if (!parsed.ok()) return UnquotedParseError(parsed.error());
  const json& root = parsed.value();
  Config out;
  if (root.is_null()) return out;
  if (!root.is_array()) {
    return Error::Of("json: cannot decode " + std::string(tarvex::json::KindName(root)) +
                     " into value of type Config");
  }
  out.resize(root.size());
  Error err;
  for (size_t i = 0; i < root.size() && !err; ++i) {
    std::string at = "Config[" + std::to_string(i) + "]";
    Fields f(root[i], at, kOpts);
    if (f.ok()) ReadModel(f, at, out[i], err);
    if (!f.ok() && !err) err = f.error();
  }
  if (err) return err;
  return out;
}

Result<CommandFromDriverManager> DecodeCommandFromDriverManager(const json& value) {
  CommandFromDriverManager out;
  Error err;
  const std::string at = "CommandFromDriverManager";
  Fields f(value, at, kOpts);
  RecordList(f, "form", at, out.Form, err, [](Fields& g, const std::string&, Form& fm) {
    g.Text("ioway", fm.Ioway).Text("name", fm.Name).Text("type", fm.Type);
  });
  f.Text("name", out.Name);
  // Only the count of "ops" matters; each element must still be an object or null.
  RecordList(f, "ops", at, out.Ops, err, [](Fields&, const std::string&, Ops&) {});
  ObjectValue(f, "params", out.Params);
  if (err) return err;
  if (!f.ok()) return f.error();
  return out;
}

}  // namespace tarvex::ctwing
