// Outside input nested far deeper than any real document: each decoder gives
// its ordinary error, on a thread with the smallest stack a document may reach.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ctwing/aep_device_command.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/uplink_handler.hpp"
#include "host/link/link.hpp"
#include "platform/client.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing {
namespace {

std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"k\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(DeepInput, EveryDecoderRefusesItWithItsOrdinaryError) {
  const std::string deep = Nested(5000);
  struct Case {
    const char* decoder;
    std::function<Error()> decode;
  };
  const std::vector<Case> cases = {
      {"driver-manager request",
       [&] {
         auto r = host::DecodeWsRequest(R"({"requestId":"1","action":"run","data":{"command":)" + deep + "}}");
         return r ? Error() : r.error();
       }},
      {"configuration document",
       [&] {
         auto r = DecodeConfig(R"([{"id":"m","device":[],"settings":)" + deep + "}]");
         return r ? Error() : r.error();
       }},
      {"script result",
       [&] {
         auto r = DecodeParseResult(R"([{"id":"d","values":)" + deep + "}]");
         return r ? Error() : r.error();
       }},
      {"platform answer",
       [&] {
         nlohmann::json any;
         return platform::ResultRef(&any).Fill(deep);
       }},
  };
  // Command content is not among them: it is copied as written by a scanner
  // with its own stack, so deep content reaches the device unchanged.
  std::string compacted;
  ASSERT_TRUE(testing::RunOnStack(1 << 20, [&] {
    auto r = MarshalAepCommand(aepCommand{"op", 1, "dev", deep});
    if (r) compacted = r.value();
  }));
  EXPECT_NE(compacted.find(deep), std::string::npos);
  for (const auto& c : cases) {
    Error err;
    ASSERT_TRUE(testing::RunOnStack(1 << 20, [&] { err = c.decode(); }));
    ASSERT_TRUE(err) << c.decoder;
    EXPECT_NE(err.message().find("json: exceeded max depth"), std::string::npos) << c.decoder << ": " << err.message();
  }
}

}  // namespace
}  // namespace tarvex::ctwing
