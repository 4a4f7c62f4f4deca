#pragma once
// The forward JSON reader (common/json_reader.hpp) held against the parser it
// stands in for, on one text: for the reader's unit test and its fuzz target.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace tarvex::testing {
namespace reader_check {

using json::Reader;

inline bool Read(Reader& r, nlohmann::json& out) {
  switch (r.Peek()) {
    case Reader::Kind::kNull: out = nullptr; return r.Null();
    case Reader::Kind::kBool: {
      bool b = false;
      if (!r.Bool(b)) return false;
      out = b;
      return true;
    }
    case Reader::Kind::kNumber: {
      Reader::Number n;
      if (!r.Num(n)) return false;
      if (n.type == Reader::Number::Type::kInt) out = n.i;
      if (n.type == Reader::Number::Type::kUint) out = n.u;
      if (n.type == Reader::Number::Type::kFloat) out = n.d;
      return true;
    }
    case Reader::Kind::kString: {
      std::string s;
      if (!r.Text(s)) return false;
      out = std::move(s);
      return true;
    }
    case Reader::Kind::kArray:
      out = nlohmann::json::array();
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        nlohmann::json e;
        if (!Read(r, e)) return false;
        out.push_back(std::move(e));
      }
      return !r.failed();
    case Reader::Kind::kObject: {
      out = nlohmann::json::object();
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(key)) {
        std::string k(key);
        nlohmann::json v;
        if (!Read(r, v)) return false;
        out[k] = std::move(v);  // of equal keys the last, as the parser keeps
      }
      return !r.failed();
    }
    case Reader::Kind::kInvalid: break;
  }
  r.Skip();
  return false;
}

// Equal with the same types all the way down (the document's own == mixes number types).
inline bool Same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !Same(it.value(), *jt)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace reader_check


// Empty when reader and parser agree on text: both accept or both refuse (with
// the same error text), the reader reads the parser's document value for value
// and number type for number type, and a value passed over unchecked ends where
// the checked reading ends. Otherwise what differs.
inline std::string ReaderDisagrees(std::string_view text) {
  using json::Reader;
  auto parsed = json::Parse(text);
  Reader r(text);
  nlohmann::json read;
  const bool ok = reader_check::Read(r, read) && r.End();
  const Error parseError = json::ParseError(text);
  if (ok != parsed.ok()) return ok ? "the reader accepts" : "the reader refuses";
  if (!ok) {
    if (parseError.message() != parsed.error().message()) {
      return "error \"" + parseError.message() + "\" instead of \"" + parsed.error().message() + "\"";
    }
    return "";
  }
  if (parseError) return "ParseError fails: " + parseError.message();
  if (!reader_check::Same(read, parsed.value())) return "read " + read.dump() + " instead of " + parsed.value().dump();
  Reader skipped(text), unchecked(text);
  if (!skipped.Skip() || !unchecked.SkipUnchecked()) return "a skip fails";
  if (skipped.Here().pos != unchecked.Here().pos) return "the unchecked skip ends elsewhere";
  return "";
}

}  // namespace tarvex::testing
