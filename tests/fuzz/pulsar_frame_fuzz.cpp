// Feeds arbitrary bytes to the frame splitter, the frame decoder and the entry
// parser the way the connection does with bytes from a broker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pulsar/frame.hpp"
#include "pulsar/message_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  while (!buf.empty()) {
    auto len = tarvex::pulsar::PeekFrameLength(buf);
    if (!len.ok() || !len->has_value()) break;
    auto frame = tarvex::pulsar::DecodeFrame(buf.substr(0, **len));
    if (frame.ok() && frame->has_payload) {
      const auto* ack_set = frame->command.has_message() ? &frame->command.message().ack_set() : nullptr;
      auto entry = tarvex::pulsar::ParseEntry(frame->metadata, frame->payload, ack_set);
      (void)entry;
    }
    buf.remove_prefix(**len);
  }
  // The same bytes as the metadata/payload pair of one entry, split at the first byte's value.
  if (size > 1) {
    const std::size_t cut = data[0] % size;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t c = cut < rest.size() ? cut : rest.size();
    auto entry = tarvex::pulsar::ParseEntry(rest.substr(0, c), rest.substr(c));
    (void)entry;
  }
  return 0;
}
