// The forward JSON reader against the parser it stands in for, on any bytes
// (see tests/support/json_reader_check.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../support/json_reader_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarvex::testing::ReaderDisagrees(text).empty()) std::abort();
  return 0;
}
