#include "host/publish/point_publisher.hpp"

#include <algorithm>
#include <cmath>

#include <boost/container/small_vector.hpp>

#include "common/json.hpp"

namespace tarvex::host {

TagNumber TagNumber::Of(double v) { return TagNumber{v, Decimal::FromDouble(v).value_or(Decimal())}; }

namespace {

void Number(json::Fields& f, std::string_view key, std::optional<TagNumber>& out) {
  std::optional<double> d;
  f.Double(key, d);
  if (!d) return;
  if (!std::isfinite(*d)) return f.Fail(key, nlohmann::json(*d), "float64");
  out = TagNumber::Of(*d);
}

void Warn(spdlog::logger* log, const std::string& msg) {
  if (log) log->warn(msg);
}

}  // namespace

Result<Tag> DecodeTag(const nlohmann::json& v) {
  Tag t;
  json::Fields f(v, "Tag");
  f.Text("id", t.id).Text("name", t.name);
  f.Object("tagValue", [&](json::Fields& g) {
    TagValue tv;
    Number(g, "minValue", tv.min_value);
    Number(g, "maxValue", tv.max_value);
    Number(g, "minRaw", tv.min_raw);
    Number(g, "maxRaw", tv.max_raw);
    t.tag_value = std::move(tv);
  });
  f.Int32("fixed", t.fixed);
  Number(f, "mod", t.mod);
  f.Object("range", [&](json::Fields& g) {
    Range r;
    Number(g, "minValue", r.min_value);
    Number(g, "maxValue", r.max_value);
    g.Text("active", r.active);
    std::optional<TagNumber> fixed_value;
    Number(g, "fixedValue", fixed_value);
    if (fixed_value) r.fixed_value = fixed_value->value;
    t.range = std::move(r);
  });
  if (!f.ok()) return f.error();
  return t;
}

Decimal convertValue(const Tag& tag, const Decimal& raw) {
  Decimal value = raw;
  if (tag.tag_value) {
    const TagValue& tv = *tag.tag_value;
    // Scaling uses the value as received: outside the raw range it extrapolates.
    // The raw limits are the result only when scaling does not apply.
    if (tv.min_raw && tv.max_raw && tv.min_value && tv.max_value && tv.max_raw->decimal != tv.min_raw->decimal) {
      const Decimal& min_raw = tv.min_raw->decimal;
      // The divisor is never 0 (checked above), so there always is a quotient.
      const std::optional<Decimal> q = (raw - min_raw).Div(tv.max_raw->decimal - min_raw);
      value = *q * (tv.max_value->decimal - tv.min_value->decimal) + tv.min_value->decimal;
    } else {
      if (tv.min_raw && raw < tv.min_raw->decimal) value = tv.min_raw->decimal;
      if (tv.max_raw && value > tv.max_raw->decimal) value = tv.max_raw->decimal;
    }
  }
  // Rounding comes before the multiplier: "fixed" counts places before multiplying.
  if (tag.fixed) value = value.Round(*tag.fixed);
  if (tag.mod) value = value * tag.mod->decimal;
  return value;
}

RangeCheck checkRange(const std::optional<Range>& range, const Decimal& value) {
  const double v = value.ToDouble();
  if (!range || !range->min_value || !range->max_value || !range->active) return {v, RangeAction::kInside};
  const Decimal& min = range->min_value->decimal;
  const Decimal& max = range->max_value->decimal;
  if (min <= value && value <= max) return {v, RangeAction::kInside};
  const std::string& active = *range->active;
  if (active == "fixed") {
    return range->fixed_value ? RangeCheck{*range->fixed_value, RangeAction::kReplaced} : RangeCheck{v, RangeAction::kInside};
  }
  if (active == "discard") return {std::nullopt, RangeAction::kDiscarded};
  if (active == "boundary") {
    if (value < min) return {range->min_value->value, RangeAction::kClamped};
    if (value > max) return {range->max_value->value, RangeAction::kClamped};
  }
  return {v, RangeAction::kInside};
}

std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value) {
  return checkRange(range, value).value;
}

std::string_view FieldOutcomeName(FieldOutcome outcome) {
  switch (outcome) {
    case FieldOutcome::kKept: return "kept";
    case FieldOutcome::kClamped: return "clamped by range";
    case FieldOutcome::kReplaced: return "replaced by range";
    case FieldOutcome::kDiscarded: return "discarded by range";
    case FieldOutcome::kNotFinite: return "not finite";
    case FieldOutcome::kTagNotDecodable: return "tag not decodable";
    case FieldOutcome::kNoValue: return "no value";
  }
  return "?";
}

Result<std::string> EncodePoint(const Point& point, int64_t now_ms, spdlog::logger* log, FieldObserver* observer) {
  if (point.id.empty() || point.fields.empty()) return Error::Of("数据有空值");

  // What a kept field publishes, written out once the fields are in tag id order.
  struct Kept {
    const std::string* id;
    const nlohmann::json* asIs;  // a value published as it is, or null for a number
    double number;
    bool integer;
  };
  boost::container::small_vector<Kept, 16> kept;

  for (const Field& field : point.fields) {
    if (!field.tag || field.value.is_null()) {
      Warn(log, fmt::format("资产 [{}] 数据点为空", point.id));
      if (observer) {
        FieldNote n;
        if (field.tag) n.tagId = field.tag->id;
        n.raw = &field.value;
        n.outcome = FieldOutcome::kNoValue;
        observer->OnField(n);
      }
      continue;
    }
    const Tag& tag = *field.tag;
    // converted is set once the value went through the transforms.
    auto note = [&](FieldOutcome outcome, std::optional<double> converted = std::nullopt,
                    std::optional<double> published = std::nullopt) {
      FieldNote n;
      n.tagId = tag.id;
      n.raw = &field.value;
      n.number = converted.has_value();
      n.converted = converted;
      n.published = published;
      n.outcome = outcome;
      observer->OnField(n);
    };
    // NaN and infinities have no decimal or JSON form: such a field is skipped and
    // the rest of the point is still published.
    auto notFinite = [&](std::optional<double> converted = std::nullopt) {
      Warn(log, fmt::format("资产 [{}] 数据点 [{}] 的值不是有限数值, 已忽略", point.id, tag.id));
      if (observer) note(FieldOutcome::kNotFinite, converted);
    };

    std::optional<Decimal> raw;
    switch (field.value.type()) {
      case nlohmann::json::value_t::number_float:
        raw = Decimal::FromDouble(field.value.get<double>());
        break;
      case nlohmann::json::value_t::number_integer:
        raw = Decimal::FromInt(field.value.get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        raw = Decimal::FromInt(field.value.get<uint64_t>());
        break;
      default:
        // Text, boolean, list, object: published as they are, without transforms.
        if (json::CheckEncodable(field.value)) {
          notFinite();
        } else {
          kept.push_back(Kept{&tag.id, &field.value, 0, false});
          if (observer) note(FieldOutcome::kKept);
        }
        continue;
    }
    if (!raw) {
      notFinite();
      continue;
    }

    const Decimal converted = convertValue(tag, *raw);
    const RangeCheck checked = checkRange(tag.range, converted);
    if (!checked.value) {  // dropped by the range check
      if (observer) note(FieldOutcome::kDiscarded, converted.ToDouble());
      continue;
    }
    const double result = *checked.value;
    if (!std::isfinite(result)) {  // the exact result lies beyond the double range
      notFinite(converted.ToDouble());
      continue;
    }
    bool integer = false;
    if (point.field_types) {
      auto it = point.field_types->find(tag.id);
      integer = it != point.field_types->end() && it->second == "integer";
    }
    // The hint "integer" truncates toward zero. A result outside the int64 range has
    // no integer form and is published as the double unchanged.
    integer = integer && result >= -9223372036854775808.0 && result < 9223372036854775808.0;
    kept.push_back(Kept{&tag.id, nullptr, result, integer});
    if (observer) {
      note(checked.action == RangeAction::kClamped    ? FieldOutcome::kClamped
           : checked.action == RangeAction::kReplaced ? FieldOutcome::kReplaced
                                                      : FieldOutcome::kKept,
           converted.ToDouble(), integer ? std::trunc(result) : result);
    }
  }
  if (kept.empty()) return Error::Of("数据点为空值");

  // "fields" lists tag ids in byte order; of several fields with one tag id the
  // later one is published.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return *a.id < *b.id; });

  // The published point: "id", "fields", "time", "fieldTypes", in this order.
  std::string out;
  out.reserve(64 + point.id.size() + kept.size() * 24);
  out.append("{\"id\":");
  json::AppendString(out, point.id);
  out.append(",\"fields\":{");
  bool first = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i + 1 < kept.size() && *kept[i + 1].id == *kept[i].id) continue;
    const Kept& k = kept[i];
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, *k.id);
    out.push_back(':');
    if (k.asIs) {
      json::Append(out, *k.asIs);
    } else if (k.integer) {
      json::AppendInt(out, static_cast<int64_t>(k.number));
    } else {
      json::AppendDouble(out, k.number);
    }
  }
  out.append("},\"time\":");
  json::AppendInt(out, point.unix_time == 0 ? now_ms : point.unix_time);
  out.append(",\"fieldTypes\":");
  if (!point.field_types) {
    out.append("null");
  } else {
    out.push_back('{');
    first = true;
    for (const auto& [id, type] : *point.field_types) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendString(out, id);
      out.push_back(':');
      json::AppendString(out, type);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace tarvex::host
