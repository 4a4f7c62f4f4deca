#pragma once
// A forward reader of one JSON text, for decoders that fill their records as
// they read instead of building a document first: a large document (the
// configuration of a million devices) is then held once, as its text.
//
// It accepts exactly the texts Parse accepts and reads the same values from
// them: a UTF-8 byte order mark at the start is skipped, invalid UTF-8 inside
// texts reads as U+FFFD, nesting deeper than kMaxDepth is refused, numbers are
// kept as signed or unsigned integers when written without fraction or
// exponent and fit, as doubles otherwise. Its failures carry no text;
// ParseError (common/json.hpp) gives the one Parse would give for the same input.
//
//   Reader r(text);
//   if (r.BeginObject()) {
//     std::string_view key;
//     while (r.NextMember(key)) { ... read or Skip() one value ... }
//   }
//   if (!r.End()) return ParseError(text);
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvex::json {

class Reader {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  struct Number {
    enum class Type : uint8_t { kInt, kUint, kFloat } type = Type::kInt;
    int64_t i = 0;   // kInt
    uint64_t u = 0;  // kUint
    double d = 0;    // kFloat
    double AsDouble() const;
    // As Encode writes the value.
    void Append(std::string& out) const;
  };

  explicit Reader(std::string_view text);

  // After a failure every call fails (returns false, or kInvalid).
  bool failed() const { return failed_; }

  // The kind of the next value, without reading it; kInvalid where no value can start.
  Kind Peek();

  bool Null();
  bool Bool(bool& out);
  bool Num(Number& out);
  // A text, escapes resolved: a view into the input where it has none (and no
  // invalid UTF-8), else into scratch.
  bool Text(std::string_view& out, std::string& scratch);
  bool Text(std::string& out);

  // Containers: Begin, then Next until it returns false (the container ended
  // or the reader failed); the caller reads or skips exactly one value (after
  // NextMember: the member's value) per true.
  bool BeginArray();
  bool NextElement();
  bool BeginObject();
  // key is valid until the next call on the reader.
  bool NextMember(std::string_view& key);

  // Reads one value of any kind, checking it in full.
  bool Skip();
  // Passes over one value checking only where it ends (texts and brackets): for
  // a value read again later with Seek, which then checks it.
  bool SkipUnchecked();

  // Where the next value starts (after white space), and the nesting there.
  struct Mark {
    std::size_t pos = 0;
    int depth = 0;
    bool first = false;
  };
  Mark Here();
  // Reads on from a mark taken before; what follows is read as usual.
  void Seek(Mark m);

  // Only white space is left.
  bool End();

 private:
  bool Fail();
  void SkipSpace();
  bool Literal(std::string_view word);
  bool ScanText(std::string_view& out, std::string& scratch);
  bool Enter();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // After a container opened: its first element or member (or its end) is next.
  bool first_ = false;
  bool failed_ = false;
  std::string key_;  // a member name with escapes
};

// ---- the record rules, read forward ------------------------------------------

// The kind as decode errors name it: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Reader::Kind kind);

// Where a value stands, for error texts: a root record name ("Config"), then
// members (".device") and elements ("[2]"). Lives on the stack of the readers.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // the root's name, or a member's
  long index = -1;       // an element's index (key unused)
  Path Member(std::string_view k) const { return Path{this, k, -1}; }
  Path Element(std::size_t i) const { return Path{this, {}, static_cast<long>(i)}; }
  std::string Text() const;
};

// "json: cannot decode <kind>[ <number>] into field <at> of type <type>", as
// the record decoders of common/json.hpp word it.
Error FieldTypeError(Reader::Kind kind, const Reader::Number* number, const Path& at, std::string_view type);
// "json: cannot decode <kind> into value of type <at>": an element or document
// that is no record.
Error ValueTypeError(Reader::Kind kind, const Path& at);

// The member each field of a record is read from, chosen as the members come:
// the one named exactly like the field, else one whose name equals the field's
// ignoring ASCII case (of several, the greatest name in byte order); of members
// with equal names the last. A field chosen again is read again, replacing
// what the earlier member gave it.
class MemberChoice {
 public:
  explicit MemberChoice(std::span<const std::string_view> keys) : keys_(keys) {}
  // The field (index into keys) the member named key is read into, or -1.
  int Field(std::string_view key);

 private:
  std::span<const std::string_view> keys_;
  uint64_t exact_ = 0;  // fields chosen by an exact name
  uint64_t taken_ = 0;
  std::vector<std::pair<int, std::string>> folded_;  // the name that chose a field ignoring case
};

// The errors of one record's fields; the record's error is that of its first
// field in declaration order that failed, whatever the order of its members.
class FieldErrors {
 public:
  void Set(int field, Error err);  // err empty: the field has none (any earlier one is dropped)
  Error First() const;
  bool any() const { return !errs_.empty(); }

 private:
  std::vector<std::pair<int, Error>> errs_;
};

}  // namespace tarvex::json
