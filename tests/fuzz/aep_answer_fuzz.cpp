// Feeds arbitrary bytes as the head of an AEP gateway answer, line by line as
// the HTTP client hands them over, then reads the clock probe's time from it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/http_transport.hpp"
#include "ctwing/aep_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvex::http::AnswerHead head;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    head.AddLine(text.substr(pos, end - pos));
    pos = end;
  }
  if (auto time = head.response.header("x-ag-timestamp")) {
    (void)tarvex::ctwing::OffsetFromProbe(1000, 1003, *time);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    (void)tarvex::ctwing::OffsetFromProbe(kMax - 1, kMax, *time);
    (void)tarvex::ctwing::OffsetFromProbe(-kMax, -kMax, *time);
  }
  return 0;
}
