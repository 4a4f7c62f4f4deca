// A command that fails after Run has answered reaches the platform as a
// forwarded error record on the real MQTT broker that scripts/test starts;
// skipped without it.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ctwing/driver_tarvex.hpp"
#include "driver_fakes.hpp"
#include "host/app.hpp"
#include "support/test_env.hpp"

namespace tarvex::ctwing {
namespace {

using namespace std::chrono_literals;

TEST(CommandMqttIntegration, FailureArrivesOnDeviceErrorTopic) {
  if (!tarvex::testing::MqttPort()) GTEST_SKIP() << "no test MQTT broker";
  const std::string project = "cmdit" + std::to_string(::getpid());

  std::mutex mu;
  std::optional<std::string> topic, body;
  auto sub = host::NewMqtt("127.0.0.1", *tarvex::testing::MqttPort(), "", "");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_FALSE(sub.value()->Message("logs/" + project + "/#", [&](host::Mqtt&, const host::MqttMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    topic = m.topic;
    body = m.payload;
  }));

  host::app a;
  a.Logger = std::make_shared<spdlog::logger>("command-it");  // no sinks: quiet
  a.identity.project = project;
  auto m = host::NewMqtt("127.0.0.1", *tarvex::testing::MqttPort(), "", "");
  ASSERT_TRUE(m.ok()) << m.error().message();
  a.mqtt = std::move(m).value();

  // No script client has been started: the command is accepted, its script
  // call fails in the task, and the platform hears why.
  ScriptClientSlot slot;
  Registries registries;
  std::ostringstream out;
  DriverTarvexDeps deps;
  deps.startScript = [](const Cancel&, host::LoggerSource&, const reqScript&) { return Error(); };
  deps.newMqClient = testing::FakeMqFactory().Factory();
  deps.registries = &registries;
  deps.out = &out;
  deps.scriptSlot = &slot;
  auto driver = NewDriverTarvex(std::move(deps));
  auto rtu = std::make_shared<RTU>();
  rtu->NodeId = "node1";
  ModelDriverSettings model;
  model.CommandHandle = "return {}";
  rtu->ModelDriverSettings = std::make_shared<const ModelDriverSettings>(model);
  EditTable(registries, [&](DeviceTable& t) { t.RTUMap.Store("node1", std::shared_ptr<const RTU>(std::move(rtu))); });

  auto r = driver->Run(a, host::Command{"node1", "1", nlohmann::json::parse(R"({"name":"open","params":{"open":1},"ops":[{}]})")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  driver->WaitCommands();

  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return body.has_value();
      },
      20s));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(*topic, "logs/" + project + "/error/node1");
  auto rec = nlohmann::json::parse(*body);
  EXPECT_EQ(rec["message"], "nodejs grpc client id nil");
  EXPECT_EQ(rec["uid"], "node1");
  a.mqtt->Close();
  sub.value()->Close();
}

}  // namespace
}  // namespace tarvex::ctwing
