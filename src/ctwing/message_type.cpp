#include "ctwing/message_type.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

namespace tarvex::ctwing {
namespace {

using Kind = nlohmann::json::value_t;

// Gives up on invalid JSON, invalid UTF-8 (the full reader mends it), numbers
// beyond the double range and nesting deeper than the full reader accepts.
class Scan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  MessageTypeInfo info;

  bool null() override { return Value(Kind::null); }
  bool boolean(bool) override { return Value(Kind::boolean); }
  bool number_integer(number_integer_t) override { return Value(Kind::number_integer); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::number_unsigned); }
  bool number_float(number_float_t v, const string_t&) override { return std::isfinite(v) && Value(Kind::number_float); }
  bool string(string_t& v) override {
    if (depth_ == 1 && atType_) info.type = v;
    return Value(Kind::string);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Kind::object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Kind::array); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) atType_ = k == "messageType";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value where the next one is read: at the top or as the member read.
  bool Value(Kind kind) {
    if (depth_ == 0) info.top = kind;
    if (depth_ == 1 && atType_) {
      // A later duplicate member replaces an earlier one, as in the document.
      info.hasType = true;
      info.typeKind = kind;
      if (kind != Kind::string) info.type.clear();
      atType_ = false;
    }
    return true;
  }
  bool Open(Kind kind) {
    Value(kind);
    return ++depth_ <= json::kMaxDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool atType_ = false;
};

}  // namespace

MessageTypeInfo ReadMessageType(std::string_view payload) {
  MessageTypeInfo info;
  auto parsed = json::Parse(payload);
  if (!parsed.ok()) return info;
  info.top = parsed->type();
  if (!parsed->is_object()) return info;
  if (auto it = parsed->find("messageType"); it != parsed->end()) {
    info.hasType = true;
    info.typeKind = it->type();
    if (it->is_string()) info.type = it->get_ref<const std::string&>();
  }
  info.messageType = ParseMessageType(info.type);
  return info;
}

MessageTypeInfo ScanMessageType(std::string_view payload) {
  // The scanner would take a NUL byte for the end of its input; the full
  // reader refuses it.
  if (payload.find('\0') != std::string_view::npos) return ReadMessageType(payload);
  Scan scan;
  if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &scan)) return ReadMessageType(payload);
  scan.info.messageType = ParseMessageType(scan.info.type);
  return std::move(scan.info);
}

}  // namespace tarvex::ctwing
