#pragma once
// The system's JSON conventions, in one place.
//
// Writing: compact; object members of nlohmann::json in ascending byte order of
// their keys (its object is a sorted map) and of nlohmann::ordered_json in
// insertion order (records: build them in declaration order); inside texts <, >
// and & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, invalid UTF-8
// as \ufffd; integers as integers; doubles in the shortest form that reads back
// as the same double, plain for 1e-6 <= |x| < 1e21 and as 1e+21 / 1e-7 outside.
//
// Reading records: `Fields` matches keys case-insensitively (an exact match
// preferred), ignores unknown keys, lets null leave a field as it is, and fails
// the whole decode (first error kept) on a value of the wrong JSON type.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tarvex::json {

// Length (1-4) of the valid UTF-8 sequence at s[i], its code point in *rune; 0
// when the bytes there are not valid UTF-8 (overlong, surrogate, truncated, ...).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// ---- writing ----------------------------------------------------------------

// Encodes v. A NaN or infinite double has no JSON form and is written as null;
// use EncodeChecked where that must be an error.
std::string Encode(const nlohmann::json& v);
std::string Encode(const nlohmann::ordered_json& v);

// Like Encode, but a NaN or infinite double fails: "json: unsupported value: NaN".
Result<std::string> EncodeChecked(const nlohmann::json& v);
Result<std::string> EncodeChecked(const nlohmann::ordered_json& v);

// The error EncodeChecked would give for v, without building the text.
Error CheckEncodable(const nlohmann::json& v);

// Building blocks for writers of fixed records (no DOM needed). Each appends to out.
void AppendString(std::string& out, std::string_view s);  // quoted and escaped
void AppendStringBody(std::string& out, std::string_view s);  // escaped, without the quotes
void AppendDouble(std::string& out, double d);            // d must be finite
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
void Append(std::string& out, const nlohmann::json& v);  // as Encode

// ---- reading ----------------------------------------------------------------

// Deepest nesting of arrays and objects that Parse accepts. Everything that
// walks a document recurses (our writer and value text, nlohmann's copy and
// comparison), and a document can reach any thread, the smallest of them with a
// 1 MiB stack; at this depth the costliest walk takes about 110 KiB of it (560
// KiB in a sanitizer build), so a value that wraps a document a few levels
// deeper still fits.
inline constexpr int kMaxDepth = 256;

// Parses one JSON text; never throws. Invalid UTF-8 inside texts reads as U+FFFD;
// nesting deeper than kMaxDepth is refused with "json: exceeded max depth".
// Errors start with "json: ".
Result<nlohmann::json> Parse(std::string_view text);

// The error Parse gives for text, or none when it parses; builds no document
// (for the readers of common/json_reader.hpp, which fail without a text).
Error ParseError(std::string_view text);

// The JSON kind of v as used in decode errors: "null", "bool", "number", "string",
// "array", "object".
std::string_view KindName(const nlohmann::json& v);

// Turns every number in v into a double, as a generic "any" value holds numbers.
void NumbersToDouble(nlohmann::json& v);

// a and b equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Key lookup of the record rules: the member named exactly key, else the last (in
// key order) whose name equals key ignoring ASCII case, else nullptr.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

struct DecodeOptions {
  // false: an integer field also takes a double value that is integral and in range
  // (a generic value holds 2 as 2.0, and re-encoding writes it as 2).
  // true: only a number written without fraction or exponent is taken.
  bool strict_integers = false;
};

class Fields;

namespace detail {
struct Ctx {
  std::string path;  // "Tag.range.minValue"
  const DecodeOptions* opts;
  Error* err;
  void Fail(const nlohmann::json& v, std::string_view type);
};
// One decoder per supported field type. A null value leaves out unchanged (an
// optional is reset).
void Decode(const nlohmann::json& v, std::string& out, Ctx& c);
void Decode(const nlohmann::json& v, bool& out, Ctx& c);
void Decode(const nlohmann::json& v, int32_t& out, Ctx& c);
void Decode(const nlohmann::json& v, int64_t& out, Ctx& c);
void Decode(const nlohmann::json& v, uint64_t& out, Ctx& c);
void Decode(const nlohmann::json& v, double& out, Ctx& c);
void Decode(const nlohmann::json& v, nlohmann::json& out, Ctx& c);  // any value, as is

template <class T>
std::string TypeName();

template <class T>
void Decode(const nlohmann::json& v, std::optional<T>& out, Ctx& c);
template <class T>
void Decode(const nlohmann::json& v, std::vector<T>& out, Ctx& c);
template <class T>
void Decode(const nlohmann::json& v, std::map<std::string, T>& out, Ctx& c);
}  // namespace detail

// Reads the members of one JSON object into a record, field by field:
//
//   Tag t;
//   json::Fields r(value, "Tag");
//   r.Get("id", t.id).Get("fixed", t.fixed).Object("range", [&](json::Fields& f) {...});
//   if (auto err = r.error()) ...
//
// Field types: std::string, bool, int32_t, int64_t, uint64_t, double, nlohmann::json
// (any value), and std::optional / std::vector / std::map<std::string, _> of those.
// After the first error every further call does nothing.
class Fields {
 public:
  // obj null: every field stays empty. obj not an object: the decode fails.
  Fields(const nlohmann::json& obj, std::string record, DecodeOptions opts = {});
  // The reader keeps a pointer to obj: a temporary would dangle.
  Fields(const nlohmann::json&& obj, std::string record, DecodeOptions opts = {}) = delete;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  template <class T>
  Fields& Get(std::string_view key, T& out) {
    if (*err_ || !obj_) return *this;
    if (const nlohmann::json* v = FindMember(*obj_, key)) {
      detail::Ctx c{Path(key), &opts_, err_};
      detail::Decode(*v, out, c);
    }
    return *this;
  }
  // Shorthands of Get.
  Fields& Text(std::string_view key, std::string& out) { return Get(key, out); }
  Fields& Text(std::string_view key, std::optional<std::string>& out) { return Get(key, out); }
  // A text field holding a credential: a value of the wrong type fails naming
  // only its kind, never the value itself.
  Fields& Secret(std::string_view key, std::string& out);
  Fields& Bool(std::string_view key, bool& out) { return Get(key, out); }
  Fields& Bool(std::string_view key, std::optional<bool>& out) { return Get(key, out); }
  Fields& Int32(std::string_view key, int32_t& out) { return Get(key, out); }
  Fields& Int32(std::string_view key, std::optional<int32_t>& out) { return Get(key, out); }
  Fields& Int64(std::string_view key, int64_t& out) { return Get(key, out); }
  Fields& Int64(std::string_view key, std::optional<int64_t>& out) { return Get(key, out); }
  Fields& Double(std::string_view key, double& out) { return Get(key, out); }
  Fields& Double(std::string_view key, std::optional<double>& out) { return Get(key, out); }
  Fields& Raw(std::string_view key, nlohmann::json& out) { return Get(key, out); }
  Fields& Raw(std::string_view key, std::optional<nlohmann::json>& out) { return Get(key, out); }

  // A nested record: decode receives the nested object's Fields (sharing this
  // reader's error). present, when given, tells whether a non-null member was there.
  Fields& Object(std::string_view key, const std::function<void(Fields&)>& decode, bool* present = nullptr);
  // A member decoded by the caller (e.g. a list of records). decode is called only
  // for a non-null member; it reports a failure with Fail.
  Fields& Custom(std::string_view key, const std::function<void(const nlohmann::json&, Fields&)>& decode);
  // Fails the decode: the value at key does not fit the type named.
  void Fail(std::string_view key, const nlohmann::json& v, std::string_view type);

  bool ok() const { return !*err_; }
  const Error& error() const { return *err_; }
  // The object read (nullptr when null).
  const nlohmann::json* object() const { return obj_; }

 private:
  Fields(const nlohmann::json* obj, std::string path, const DecodeOptions& opts, Error* shared);
  std::string Path(std::string_view key) const;

  const nlohmann::json* obj_ = nullptr;
  std::string path_;
  DecodeOptions opts_;
  Error own_err_;
  Error* err_;  // own_err_, or the error of the outermost reader
};

// ---- template definitions -----------------------------------------------------

namespace detail {

template <class T>
struct TypeNameOf;
template <>
struct TypeNameOf<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeNameOf<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeNameOf<int32_t> {
  static std::string get() { return "int32"; }
};
template <>
struct TypeNameOf<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeNameOf<uint64_t> {
  static std::string get() { return "uint64"; }
};
template <>
struct TypeNameOf<double> {
  static std::string get() { return "float64"; }
};
template <>
struct TypeNameOf<nlohmann::json> {
  static std::string get() { return "any"; }
};
template <class T>
struct TypeNameOf<std::optional<T>> {
  static std::string get() { return TypeNameOf<T>::get(); }
};
template <class T>
struct TypeNameOf<std::vector<T>> {
  static std::string get() { return "[]" + TypeNameOf<T>::get(); }
};
template <class T>
struct TypeNameOf<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + TypeNameOf<T>::get(); }
};

template <class T>
std::string TypeName() {
  return TypeNameOf<T>::get();
}

template <class T>
void Decode(const nlohmann::json& v, std::optional<T>& out, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T tmp{};
  Decode(v, tmp, c);
  if (!*c.err) out = std::move(tmp);
}

template <class T>
void Decode(const nlohmann::json& v, std::vector<T>& out, Ctx& c) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return c.Fail(v, TypeName<std::vector<T>>());
  std::vector<T> tmp(v.size());
  std::string base = c.path;
  for (size_t i = 0; i < v.size() && !*c.err; ++i) {
    c.path = base + "[" + std::to_string(i) + "]";
    Decode(v[i], tmp[i], c);
  }
  c.path = std::move(base);
  if (!*c.err) out = std::move(tmp);
}

template <class T>
void Decode(const nlohmann::json& v, std::map<std::string, T>& out, Ctx& c) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return c.Fail(v, TypeName<std::map<std::string, T>>());
  std::string base = c.path;
  for (auto it = v.begin(); it != v.end() && !*c.err; ++it) {
    c.path = base + "." + it.key();
    T& slot = out[it.key()];
    Decode(it.value(), slot, c);
  }
  c.path = std::move(base);
}

}  // namespace detail

}  // namespace tarvex::json
