// Feeds arbitrary bytes as a push message's payload to the one-pass scan of
// its top-level kind and "messageType" member, and checks that it answers
// exactly what the full reader answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ctwing/message_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto scan = tarvex::ctwing::ScanMessageType(payload);
  const auto full = tarvex::ctwing::ReadMessageType(payload);
  if (scan.top != full.top || scan.hasType != full.hasType) std::abort();
  if (full.hasType && (scan.typeKind != full.typeKind || scan.type != full.type)) std::abort();
  return 0;
}
