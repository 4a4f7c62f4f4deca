// Feeds arbitrary bytes to the decoder of the configuration document the
// platform hands the driver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ctwing/config_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarvex::ctwing::DecodeConfig(text);
  (void)config;
  return 0;
}
