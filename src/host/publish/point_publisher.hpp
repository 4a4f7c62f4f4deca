#pragma once
// Point publishing without the broker: the Tag record every field carries (decoded
// once from its JSON form), the value transforms (scaling, rounding, multiplier,
// range check) and the JSON message of one Point. app::WritePoints only adds the
// clock and the send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/decimal.hpp"
#include "common/error.hpp"
#include "host/records.hpp"

namespace tarvex::host {

// A configured number: the double as configured and its exact decimal form
// (the shortest digits that read back as that double), converted once at decode.
struct TagNumber {
  double value = 0;
  Decimal decimal;
  static TagNumber Of(double v);  // v must be finite
};

// Raw-to-engineering scaling.
struct TagValue {
  std::optional<TagNumber> min_value;
  std::optional<TagNumber> max_value;
  std::optional<TagNumber> min_raw;
  std::optional<TagNumber> max_raw;
};

// Valid-range check; `active` is the action for values outside [min_value, max_value].
struct Range {
  std::optional<TagNumber> min_value;
  std::optional<TagNumber> max_value;
  std::optional<std::string> active;
  std::optional<double> fixed_value;
};

// A field's tag, as a driver decodes it once from its configuration. Every
// member may be absent.
struct Tag {
  std::string id;
  std::string name;
  std::optional<TagValue> tag_value;
  std::optional<int32_t> fixed;
  std::optional<TagNumber> mod;
  std::optional<Range> range;
};

// Decodes a tag's JSON form with the record rules ("fixed" must be an integral
// number within int32; "mod" a number; "range" and "tagValue" objects).
Result<Tag> DecodeTag(const nlohmann::json& v);

// Scaling, then rounding to `fixed` places, then the multiplier.
Decimal convertValue(const Tag& tag, const Decimal& raw);
// The value as the nearest double after the range check, or nothing when the
// action "discard" drops it.
std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value);

// What the range check did to a value.
enum class RangeAction { kInside, kClamped, kReplaced, kDiscarded };
struct RangeCheck {
  std::optional<double> value;  // as convertRange gives it
  RangeAction action = RangeAction::kInside;
};
RangeCheck checkRange(const std::optional<Range>& range, const Decimal& value);

// What became of one field of a point while it was encoded.
enum class FieldOutcome {
  kKept,             // published (numbers after every transform, other values as they are)
  kClamped,          // outside the range, published at its nearest limit ("boundary")
  kReplaced,         // outside the range, published as the range's fixed value ("fixed")
  kDiscarded,        // outside the range, left out ("discard")
  kNotFinite,        // NaN, an infinity or beyond the double range: left out
  kTagNotDecodable,  // its tag has no valid form: left out (told by the driver, which puts no such tag in a point)
  kNoValue,          // no tag or a null value: left out
};
std::string_view FieldOutcomeName(FieldOutcome outcome);

struct FieldNote {
  std::string tagId;
  const nlohmann::json* raw = nullptr;  // the value as received; valid during the call
  bool number = false;                  // raw was a number, so the transforms applied
  std::optional<double> converted;      // after scaling, rounding and multiplier, before the range check
  std::optional<double> published;      // the number published, when it was one
  FieldOutcome outcome = FieldOutcome::kKept;
  std::string reason;                   // why the tag could not be decoded
};

// Told about every field EncodePoint looks at, in field order.
class FieldObserver {
 public:
  virtual ~FieldObserver() = default;
  virtual void OnField(const FieldNote& note) = 0;
};

// The message published for point: {"id","fields","time","fieldTypes"}, with time 0
// replaced by now_ms. Fails with "数据有空值" (no id or no fields) or "数据点为空值"
// (every field skipped or dropped). Skipped fields (no tag, a null or non-finite
// value) are reported on log (may be null) at warn level. observer (may be null;
// nothing is prepared for it then) hears what became of each field.
Result<std::string> EncodePoint(const Point& point, int64_t now_ms, spdlog::logger* log,
                                FieldObserver* observer = nullptr);

}  // namespace tarvex::host
