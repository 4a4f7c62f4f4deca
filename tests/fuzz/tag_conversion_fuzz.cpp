// Feeds arbitrary bytes as a configuration tag and converts values with it,
// the way every published point is converted: the JSON reader, the tag decoder
// and the exact-decimal conversion must not crash or hang on any tag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/json.hpp"
#include "host/publish/point_publisher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The first 8 bytes, when there are that many, are the raw value.
  double raw = 21.5;
  if (size >= sizeof raw) {
    std::memcpy(&raw, data, sizeof raw);
    data += sizeof raw;
    size -= sizeof raw;
  }
  auto v = tarvex::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  auto tag = tarvex::host::DecodeTag(*v);
  if (!tag.ok()) return 0;
  auto dec = tarvex::Decimal::FromDouble(raw);
  if (!dec) return 0;
  auto out = tarvex::host::convertRange(tag->range, tarvex::host::convertValue(*tag, *dec));
  (void)out;
  return 0;
}
