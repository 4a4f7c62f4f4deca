#include "ctwing/config_model.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace tarvex::ctwing {

namespace {

using nlohmann::json;
using tarvex::json::FieldErrors;
using tarvex::json::FieldTypeError;
using tarvex::json::MemberChoice;
using tarvex::json::Path;
using tarvex::json::Reader;
using tarvex::json::ValueTypeError;
using Kind = Reader::Kind;
using Keys = std::span<const std::string_view>;

// The records' keys, in declaration order.
constexpr std::string_view kModelKeys[] = {"id", "name", "device", "devices"};
constexpr std::string_view kPartKeys[] = {"driver", "settings", "tags", "commands"};
constexpr std::string_view kModelSettingsKeys[] = {"tenantId", "token",     "topic",    "parseHandle", "commandHandle",
                                                   "ak",       "sk",        "productId", "masterKey",  "operator"};
constexpr std::string_view kNodeKeys[] = {"id", "name", "device"};
constexpr std::string_view kNodeSettingsKeys[] = {"deviceCustomID", "ctwingDeviceID", "deviceProtoID"};
constexpr std::string_view kTagKeys[] = {"id", "name", "tagValue", "fixed", "mod", "range"};
constexpr std::string_view kTagValueKeys[] = {"minValue", "maxValue", "minRaw", "maxRaw"};
constexpr std::string_view kRangeKeys[] = {"minValue", "maxValue", "active", "fixedValue"};
constexpr std::string_view kRunCMDKeys[] = {"name", "form", "ops", "params"};
constexpr std::string_view kFormFieldKeys[] = {"name", "type"};
constexpr std::string_view kOpKeys[] = {"action", "param", "speed"};
constexpr std::string_view kParamsKeys[] = {"speed", "preset"};

// The document read forward into its records by the record rules. Every read
// consumes one value, also when it fails; a value of the wrong type gives an
// error and the reading goes on (an earlier field of the same record may still
// fail and come first). After a syntax error the reader only fails.
class DocReader {
 public:
  explicit DocReader(std::string_view text) : r_(text) {}

  Reader& reader() { return r_; }

  Error Config(ConfigVisitor& visitor) {
    const Path root{nullptr, "Config"};
    if (TakeNull()) return Error();
    const Kind kind = r_.Peek();
    if (kind != Kind::kArray) {
      r_.Skip();
      return ValueTypeError(kind, root);
    }
    r_.BeginArray();
    for (std::size_t i = 0; r_.NextElement(); ++i) {
      if (Error err = Model(root.Element(i), visitor)) return err;
    }
    return Error();
  }

  // One tag, also on its own: "Tag" is then its record name. The document
  // asks of a tag only text for "id" and "name" and an object for "tagValue";
  // the form point publishing reads asks more, and a tag that does not have it
  // keeps why (its first failing member in host::Tag's order).
  Error ConfigTag(Tag& t, const Path& at) {
    host::Tag form;
    FieldErrors formErrors;
    if (!TakeNull()) {
      Error err = Object(kTagKeys, at, [&](int f, const Path& p) { return TagMember(form, formErrors, f, p); });
      if (err) return err;
    }
    t.ID = form.id;
    if (Error err = formErrors.First()) {
      t.Error = err.message();
    } else {
      t.Decoded = std::make_shared<const host::Tag>(std::move(form));
    }
    return Error();
  }

 private:
  // Reads past a value of the wrong kind and names it; a number's value is
  // named too unless it is a credential's.
  Error Mismatch(const Path& at, std::string_view type, bool showNumber = true) {
    const Kind kind = r_.Peek();
    Reader::Number n;
    const bool number = kind == Kind::kNumber && r_.Num(n);
    if (!number) r_.Skip();
    return FieldTypeError(kind, number && showNumber ? &n : nullptr, at, type);
  }

  // A tag's number member as the tag's form holds it (a double), wrong kinds included.
  Error FormMismatch(const Path& at, std::string_view type) {
    const Kind kind = r_.Peek();
    Reader::Number n;
    if (kind == Kind::kNumber && r_.Num(n)) {
      const Reader::Number asDouble{Reader::Number::Type::kFloat, 0, 0, n.AsDouble()};
      return FieldTypeError(kind, &asDouble, at, type);
    }
    r_.Skip();
    return FieldTypeError(kind, nullptr, at, type);
  }

  // A text field, emptied first: a text, or null (leaves it empty).
  Error Text(std::string& out, const Path& at, bool secret = false) {
    out.clear();
    switch (r_.Peek()) {
      case Kind::kString: r_.Text(out); return Error();
      case Kind::kNull: r_.Null(); return Error();
      default: return Mismatch(at, "string", !secret);
    }
  }
  Error Ignored(const Path& at) {
    std::string unused;
    return Text(unused, at);
  }

  // Reads a null if one comes next: true then (a null leaves a field empty).
  bool TakeNull() {
    if (r_.Peek() != Kind::kNull) return false;
    r_.Null();
    return true;
  }

  // An integer written without fraction or exponent, within int64 (kept nowhere).
  Error Int64(const Path& at) {
    if (TakeNull()) return Error();
    const Kind kind = r_.Peek();
    if (kind != Kind::kNumber) return Mismatch(at, "int64");
    Reader::Number n;
    if (!r_.Num(n)) return Error();
    const bool fits = n.type == Reader::Number::Type::kInt ||
                      (n.type == Reader::Number::Type::kUint && n.u <= static_cast<uint64_t>(INT64_MAX));
    return fits ? Error() : FieldTypeError(kind, &n, at, "int64");
  }

  // The members of an object (the value next in the reader must be one): each
  // chosen member is read by read(field, path); unknown ones are passed over.
  template <class Read>
  Error Object(Keys keys, const Path& at, Read&& read) {
    MemberChoice choice(keys);
    FieldErrors errors;
    r_.BeginObject();
    std::string_view key;
    while (r_.NextMember(key)) {
      const int f = choice.Field(key);
      if (f < 0) {
        r_.Skip();
        continue;
      }
      errors.Set(f, read(f, at.Member(keys[f])));
    }
    return errors.First();
  }

  // A nested record: an object, or null (leaves it empty).
  template <class Read>
  Error Record(Keys keys, const Path& at, Read&& read) {
    switch (r_.Peek()) {
      case Kind::kNull: r_.Null(); return Error();
      case Kind::kObject: return Object(keys, at, read);
      default: return Mismatch(at, "object");
    }
  }

  // A list of records: an array, or null. element(path) reads one element
  // that is an object or null; the first element that fails ends the reading
  // of the rest (they are passed over).
  template <class Element>
  Error List(const Path& at, Element&& element) {
    switch (r_.Peek()) {
      case Kind::kNull: r_.Null(); return Error();
      case Kind::kArray: break;
      default: return Mismatch(at, "array");
    }
    r_.BeginArray();
    Error first;
    for (std::size_t i = 0; r_.NextElement(); ++i) {
      const Kind kind = r_.Peek();
      if (first) {
        r_.Skip();
      } else if (kind != Kind::kNull && kind != Kind::kObject) {
        r_.Skip();
        first = ValueTypeError(kind, at.Element(i));
      } else {
        first = element(at.Element(i));
      }
    }
    return first;
  }

  Error ModelSettings(ModelDriverSettings& s, const Path& at) {
    s = ModelDriverSettings();
    // The credentials' values never reach an error text (a number there would be quoted).
    return Record(kModelSettingsKeys, at, [&](int f, const Path& p) {
      std::string* fields[] = {&s.TenantId,  &s.Token,  &s.Topic,     &s.ParseHandle, &s.CommandHandle,
                               &s.AppKey,    &s.Secret, &s.ProductId, &s.MasterKey,   &s.Operator};
      const bool secret = f == 1 || f == 5 || f == 6 || f == 8;
      return Text(*fields[f], p, secret);
    });
  }

  static void Clear(NodeDriverSettings& s) {
    s.DeviceCustomID.clear();
    s.CtwingDeviceID.clear();
    s.DeviceProtoID.clear();
  }

  Error NodeSettings(NodeDriverSettings& s, const Path& at) {
    Clear(s);
    return Record(kNodeSettingsKeys, at, [&](int f, const Path& p) {
      std::string* fields[] = {&s.DeviceCustomID, &s.CtwingDeviceID, &s.DeviceProtoID};
      return Text(*fields[f], p);
    });
  }

  Error Tags(std::vector<Tag>& out, const Path& at) {
    out.clear();
    return List(at, [&](const Path& p) {
      out.emplace_back();
      return ConfigTag(out.back(), p);
    });
  }

  // Member f (of kTagKeys) of a tag, read into form: the document's error is
  // returned, the form's is kept in formErrors.
  Error TagMember(host::Tag& form, FieldErrors& formErrors, int f, const Path& at) {
    const Path formRoot{nullptr, "Tag"};
    const Path fp = formRoot.Member(kTagKeys[f]);
    switch (f) {
      case 0: return Text(form.id, at);
      case 1: return Text(form.name, at);
      case 2: {
        form.tag_value.reset();
        formErrors.Set(f, Error());
        if (TakeNull()) return Error();
        if (r_.Peek() != Kind::kObject) return Mismatch(at, "map[string]any");
        host::TagValue tv;
        formErrors.Set(f, Object(kTagValueKeys, fp, [&](int g, const Path& p) {
          std::optional<host::TagNumber>* slots[] = {&tv.min_value, &tv.max_value, &tv.min_raw, &tv.max_raw};
          return TagNumber(*slots[g], p);
        }));
        form.tag_value = std::move(tv);
        return Error();
      }
      case 3: formErrors.Set(f, TagInt32(form.fixed, fp)); return Error();
      case 4: formErrors.Set(f, TagNumber(form.mod, fp)); return Error();
      case 5: formErrors.Set(f, TagRange(form.range, fp)); return Error();
    }
    return Error();
  }

  // A number member of a tag's form: a number, or null (absent).
  Error TagNumber(std::optional<host::TagNumber>& out, const Path& at) {
    out.reset();
    if (TakeNull()) return Error();
    const Kind kind = r_.Peek();
    if (kind != Kind::kNumber) return FormMismatch(at, "float64");
    Reader::Number n;
    if (r_.Num(n)) out = host::TagNumber::Of(n.AsDouble());
    return Error();
  }

  // "fixed": an integral number within int32 (2.0 is 2), or null.
  Error TagInt32(std::optional<int32_t>& out, const Path& at) {
    out.reset();
    if (TakeNull()) return Error();
    const Kind kind = r_.Peek();
    Reader::Number n;
    if (kind != Kind::kNumber || !r_.Num(n)) return FormMismatch(at, "int32");
    const double d = n.AsDouble();
    if (std::trunc(d) == d && d >= -2147483648.0 && d < 2147483648.0) {
      out = static_cast<int32_t>(d);
      return Error();
    }
    const Reader::Number asDouble{Reader::Number::Type::kFloat, 0, 0, d};
    return FieldTypeError(kind, &asDouble, at, "int32");
  }

  Error TagRange(std::optional<host::Range>& out, const Path& at) {
    out.reset();
    if (TakeNull()) return Error();
    const Kind kind = r_.Peek();
    if (kind != Kind::kObject) return FormMismatch(at, "object");
    host::Range range;
    Error err = Object(kRangeKeys, at, [&](int f, const Path& p) -> Error {
      switch (f) {
        case 0: return TagNumber(range.min_value, p);
        case 1: return TagNumber(range.max_value, p);
        case 2: {
          range.active.reset();
          if (TakeNull()) return Error();
          const Kind k = r_.Peek();
          if (k != Kind::kString) return FormMismatch(p, "string");
          std::string active;
          r_.Text(active);
          range.active = std::move(active);
          return Error();
        }
        case 3: {
          std::optional<host::TagNumber> fixed;
          Error e = TagNumber(fixed, p);
          range.fixed_value.reset();
          if (fixed) range.fixed_value = fixed->value;
          return e;
        }
      }
      return Error();
    });
    out = std::move(range);
    return err;
  }

  // Command definitions: checked, kept nowhere.
  Error Commands(const Path& at) {
    return List(at, [&](const Path& p) {
      return Record(kRunCMDKeys, p, [&](int f, const Path& q) -> Error {
        switch (f) {
          case 0: return Ignored(q);
          case 1:
            return List(q, [&](const Path& e) {
              return Record(kFormFieldKeys, e, [&](int, const Path& fp) { return Ignored(fp); });
            });
          case 2:
            return List(q, [&](const Path& e) {
              return Record(kOpKeys, e, [&](int g, const Path& op) { return g == 2 ? Int64(op) : Ignored(op); });
            });
          case 3: return Record(kParamsKeys, q, [&](int, const Path& pp) { return Ignored(pp); });
        }
        return Error();
      });
    });
  }

  // The driver part of a model or of a device.
  template <class Settings>
  Error Part(std::string& driver, std::vector<Tag>& tags, const Path& at, Settings&& settings) {
    driver.clear();
    tags.clear();
    return Record(kPartKeys, at, [&](int f, const Path& p) -> Error {
      switch (f) {
        case 0: return Text(driver, p);
        case 1: return settings(p);
        case 2: return Tags(tags, p);
        case 3: return Commands(p);
      }
      return Error();
    });
  }

  Error Node(NodeInfo& n, const Path& at) {
    n.ID.clear();
    n.Name.clear();
    NodeDeviceSetting& d = n.NodeDeviceSetting;
    d.Driver.clear();
    d.Tags.clear();
    Clear(d.Settings);
    if (TakeNull()) return Error();
    return Object(kNodeKeys, at, [&](int f, const Path& p) -> Error {
      switch (f) {
        case 0: return Text(n.ID, p);
        case 1: return Text(n.Name, p);
        case 2:
          Clear(d.Settings);
          return Part(d.Driver, d.Tags, p, [&](const Path& sp) { return NodeSettings(d.Settings, sp); });
      }
      return Error();
    });
  }

  // One model: its members first, the device list passed over and then read
  // (the devices need the model's settings, which may come after them).
  Error Model(const Path& at, ConfigVisitor& visitor) {
    model m;
    if (TakeNull()) return Devices(m, std::nullopt, at, visitor);
    const Kind kind = r_.Peek();
    if (kind != Kind::kObject) {
      r_.Skip();
      return ValueTypeError(kind, at);
    }
    std::optional<Reader::Mark> devices;
    Error err = Object(kModelKeys, at, [&](int f, const Path& p) -> Error {
      switch (f) {
        case 0: return Text(m.ID, p);
        case 1: return Text(m.Name, p);
        case 2: {
          ModelInfo& mi = m.ModelInfo;
          mi.Settings = ModelDriverSettings();
          return Part(mi.Driver, mi.Tags, p, [&](const Path& sp) { return ModelSettings(mi.Settings, sp); });
        }
        case 3:
          if (devices) {
            // An earlier list that this one replaces is still checked.
            const Reader::Mark here = r_.Here();
            r_.Seek(*devices);
            r_.Skip();
            r_.Seek(here);
          }
          devices = r_.Here();
          r_.SkipUnchecked();
          return Error();
      }
      return Error();
    });
    if (err || r_.failed()) return err;
    const Reader::Mark after = r_.Here();
    err = Devices(m, devices, at.Member("devices"), visitor);
    if (devices) r_.Seek(after);
    return err;
  }

  // The model's device list, read from where it was passed over (none: absent).
  Error Devices(model& m, const std::optional<Reader::Mark>& at, const Path& path, ConfigVisitor& visitor) {
    if (at) r_.Seek(*at);
    if (!at || TakeNull()) {
      visitor.OnModel(m, false);
      visitor.OnModelEnd(0);
      return Error();
    }
    if (r_.Peek() != Kind::kArray) return Mismatch(path, "array");
    r_.BeginArray();
    bool more = r_.NextElement();
    visitor.OnModel(m, more);
    NodeInfo n;
    std::size_t count = 0;
    for (; more; more = r_.NextElement()) {
      const Path p = path.Element(count++);
      const Kind k = r_.Peek();
      if (k != Kind::kNull && k != Kind::kObject) {
        r_.Skip();
        return ValueTypeError(k, p);
      }
      if (Error err = Node(n, p)) return err;
      if (r_.failed()) return Error();
      visitor.OnDevice(n);
    }
    visitor.OnModelEnd(count);
    return Error();
  }

  Reader r_;
};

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

// The outcome of reading text: its parse error before any error of its
// records, which stands only for a text that parses in full.
Error Outcome(std::string_view text, DocReader& doc, Error err) {
  Reader& r = doc.reader();
  if (!r.failed()) {
    if (!err) {
      if (r.End()) return Error();
    } else {
      // The reading stopped at the record error, or passed over part of the text.
      Reader check(text);
      if (check.Skip() && check.End()) return err;
    }
  }
  Error parse = tarvex::json::ParseError(text);
  return UnquotedParseError(parse ? parse : Error::Of("json: invalid document"));
}

class Collect final : public ConfigVisitor {
 public:
  explicit Collect(Config& out) : out_(out) {}
  void OnModel(model& m, bool) override { out_.push_back(std::move(m)); }
  void OnDevice(NodeInfo& n) override { out_.back().NodeInfos.push_back(std::move(n)); }
  void OnModelEnd(std::size_t) override {}

 private:
  Config& out_;
};

// The configuration's integers take only numbers written without fraction or
// exponent; every "any" value holds its numbers as doubles.
const tarvex::json::DecodeOptions kOpts{.strict_integers = true};

// Reads a list of records. Each element gets its own reader (null elements stay
// empty); the first failure anywhere is kept in err and stops the decode.
template <class T, class Read>
void RecordList(tarvex::json::Fields& parent, std::string_view key, const std::string& path, std::vector<T>& out,
                Error& err, Read read) {
  parent.Custom(key, [&](const json& v, tarvex::json::Fields& f) {
    if (!v.is_array()) {
      f.Fail(key, v, "array");
      return;
    }
    std::vector<T> tmp(v.size());
    for (size_t i = 0; i < v.size() && !err; ++i) {
      std::string at = path + "." + std::string(key) + "[" + std::to_string(i) + "]";
      tarvex::json::Fields e(v[i], at, kOpts);
      if (e.ok()) read(e, at, tmp[i]);
      if (!e.ok() && !err) err = e.error();
    }
    if (!err) out = std::move(tmp);
  });
}

}  // namespace

Error DecodeConfig(std::string_view document, ConfigVisitor& visitor) {
  DocReader doc(document);
  Error err = doc.Config(visitor);
  return Outcome(document, doc, std::move(err));
}

Result<Config> DecodeConfig(std::string_view document) {
  Config out;
  Collect collect(out);
  if (Error err = DecodeConfig(document, collect)) return err;
  return out;
}

Result<Tag> DecodeConfigTag(std::string_view text) {
  DocReader doc(text);
  Tag t;
  Error err = doc.ConfigTag(t, Path{nullptr, "Tag"});
  if (Error out = Outcome(text, doc, std::move(err))) return out;
  return t;
}

Result<CommandFromDriverManager> DecodeCommandFromDriverManager(const json& value) {
  CommandFromDriverManager out;
  Error err;
  const std::string at = "CommandFromDriverManager";
  tarvex::json::Fields f(value, at, kOpts);
  RecordList(f, "form", at, out.Form, err, [](tarvex::json::Fields& g, const std::string&, Form& fm) {
    g.Text("ioway", fm.Ioway).Text("name", fm.Name).Text("type", fm.Type);
  });
  f.Text("name", out.Name);
  // Only the count of "ops" matters; each element must still be an object or null.
  RecordList(f, "ops", at, out.Ops, err, [](tarvex::json::Fields&, const std::string&, Ops&) {});
  f.Custom("params", [&](const json& v, tarvex::json::Fields& self) {
    if (!v.is_object()) {
      self.Fail("params", v, "map[string]any");
      return;
    }
    out.Params = v;
    tarvex::json::NumbersToDouble(out.Params);
  });
  if (err) return err;
  if (!f.ok()) return f.error();
  return out;
}

}  // namespace tarvex::ctwing
