// Feeds arbitrary bytes to the decoders of driver-manager requests, down to
// the CTWing command carried by a run request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ctwing/config_model.hpp"
#include "host/link/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto req = tarvex::host::DecodeWsRequest(text);
  if (!req.ok()) return 0;
  auto batch = tarvex::host::DecodeBatchCommand(req->data);
  (void)batch;
  auto cmd = tarvex::host::DecodeCommand(req->data);
  if (cmd.ok()) {
    auto ctwing = tarvex::ctwing::DecodeCommandFromDriverManager(cmd->command);
    (void)ctwing;
  }
  return 0;
}
