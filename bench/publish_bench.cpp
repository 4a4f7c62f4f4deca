// Value conversion and point encoding, without the broker.
//   BM_ConvertTypical: raw double -> decimal, scaling 4..20 -> 0..100, fixed 2, range "boundary"
//   BM_ConvertPlain:   raw double -> decimal -> double, no settings
//   BM_EncodePoint:    the whole WritePoints encode path for a point of 10 typical fields
//                      (conversion, JSON text; the tags decoded once beforehand), per point
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "host/publish/point_publisher.hpp"

namespace {

using tarvex::Decimal;
using tarvex::host::DecodeTag;
using tarvex::host::Tag;
using nlohmann::json;

const json kTypicalTag = json::parse(
    R"({"id":"temperature","name":"温度","tagValue":{"minRaw":4,"maxRaw":20,"minValue":0,"maxValue":100},
        "fixed":2,"range":{"minValue":0,"maxValue":100,"active":"boundary"}})");

std::vector<double> RawValues() {
  // Readings of a 4-20 mA loop, some outside the range.
  std::vector<double> v;
  for (int i = 0; i < 1024; ++i) v.push_back(2.0 + (i % 200) * 0.1173);
  return v;
}

void Convert(benchmark::State& state, const Tag& tag) {
  const std::vector<double> raws = RawValues();
  size_t i = 0;
  for (auto _ : state) {
    auto raw = Decimal::FromDouble(raws[i++ & 1023]);
    auto out = tarvex::host::convertRange(tag.range, tarvex::host::convertValue(tag, *raw));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ConvertTypical(benchmark::State& state) { Convert(state, DecodeTag(kTypicalTag).value()); }
void BM_ConvertPlain(benchmark::State& state) { Convert(state, DecodeTag(json{{"id", "t"}}).value()); }

void BM_EncodePoint(benchmark::State& state) {
  const std::vector<double> raws = RawValues();
  tarvex::host::Point p;
  p.id = "6389a5f1c2e04b0012345678";
  for (int f = 0; f < 10; ++f) {
    json tag = kTypicalTag;
    tag["id"] = "tag" + std::to_string(f);
    p.fields.push_back({std::make_shared<const Tag>(DecodeTag(tag).value()), raws[static_cast<size_t>(f) * 7]});
  }
  for (auto _ : state) {
    auto msg = tarvex::host::EncodePoint(p, 1700000000000, nullptr);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ConvertTypical);
BENCHMARK(BM_ConvertPlain);
BENCHMARK(BM_EncodePoint);

}  // namespace

BENCHMARK_MAIN();
