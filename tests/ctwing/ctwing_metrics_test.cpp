// The driver's metrics: refused commands by a fixed word, a model's series taken
// off the page when it goes.
#include "ctwing/ctwing_metrics.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ctwing/command_tasks.hpp"
#include "ctwing/registries.hpp"

namespace tarvex::ctwing {
namespace {

// Every answer the command check gives maps to its own word, taken from the
// check itself so that a changed answer text shows here.
TEST(CtwingMetrics, RefusedCommandsHaveAFixedReasonPerAnswer) {
  Registries registries;
  EditTable(registries, [](DeviceTable& t) {
    auto rtu = std::make_shared<RTU>();
    rtu->ModelId = "m1";
    rtu->NodeId = "n1";
    rtu->ModelDriverSettings = std::make_shared<const ModelDriverSettings>();
    t.RTUMap.Store("n1", std::shared_ptr<const RTU>(std::move(rtu)));
  });
  spdlog::logger log("test", std::make_shared<spdlog::sinks::null_sink_mt>());
  const std::pair<const char*, const char*> cases[] = {
      {"n2", "unknown_device"},
      {R"({"name":5,"params":{"open":1},"ops":[{}]})", "undecodable_command"},
      {R"({"name":"open","params":{"open":1},"ops":[]})", "no_ops"},
      {R"({"params":{"open":1},"ops":[{}]})", "no_command_name"},
      {R"({"name":null,"params":{"open":1},"ops":[{}]})", "bad_command_name"},
      {R"({"name":"open","ops":[{}]})", "no_params"},
      {R"({"name":"open","params":null,"ops":[{}]})", "bad_params"},
      {R"({"name":"open","params":{"other":1},"ops":[{}]})", "no_param_value"},
  };
  for (const auto& [command, reason] : cases) {
    SCOPED_TRACE(command);
    const bool otherNode = std::string(command) == "n2";
    host::Command cmd{otherNode ? "n2" : "n1", "1",
                      nlohmann::json::parse(otherNode ? R"({"name":"open","params":{"open":1},"ops":[{}]})" : command)};
    auto r = AcceptCommand(log, registries, cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(RefusalReason(r.error()), reason) << r.error().message();
  }
  EXPECT_STREQ(RefusalReason(Error::Coded(ErrorCode::kShuttingDown, "驱动正在停止,指令未执行")), "shutting_down");
  // The code decides, not the wording: an answer's own text without its code is
  // "other", and a code keeps its word whatever the text says.
  for (const char* text :
       {"", "something new", "平台中未找到该设备 and more", "平台中未找到该设备", "驱动正在停止,指令未执行"}) {
    EXPECT_STREQ(RefusalReason(Error::Of(text)), "other") << text;
  }
  EXPECT_STREQ(RefusalReason(Error::Coded(ErrorCode::kNoOps, "reworded")), "no_ops");
  // Every word used is one the page shows from the start.
  for (const auto& [command, reason] : cases) {
    EXPECT_NE(std::find_if(kRefusalReasons.begin(), kRefusalReasons.end(),
                           [&](const char* r) { return std::string(r) == reason; }),
              kRefusalReasons.end());
  }
}

TEST(CtwingMetrics, ForgetModelTakesEveryOneOfItsSeriesOffThePage) {
  auto count = [](const std::string& model) {
    const std::string text = metrics::Process().WriteText();
    const std::string needle = "model=\"" + model + "\"";
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  ModelMetrics gone = ForModel("forget-gone");
  ForModel("forget-kept");
  gone.reports.Enter();
  gone.pushConnected.Set(1);
  const size_t series = count("forget-gone");
  EXPECT_GT(series, 20u);  // reports, scripts, points, push, commands ...
  EXPECT_EQ(count("forget-kept"), series);

  ForgetModel("forget-gone");
  EXPECT_EQ(count("forget-gone"), 0u);
  EXPECT_EQ(count("forget-kept"), series);

  // The old client's children stay usable; the model configured again starts at 0.
  gone.ReportEnded(ReportOutcome::kPublished);
  gone.ScriptCall(ScriptOutcome::kOk, 0.01);
  EXPECT_EQ(count("forget-gone"), 0u);
  ModelMetrics again = ForModel("forget-gone");
  EXPECT_EQ(count("forget-gone"), series);
  EXPECT_EQ(again.reports.Read().entered, 0u);
  EXPECT_EQ(again.pushConnected.Value(), 0);
  EXPECT_NE(&again.reports, &gone.reports);
}

}  // namespace
}  // namespace tarvex::ctwing
