// Reloading a 10,000-device configuration while data reports are handled on
// other threads: reports read the device table while each reload builds and
// swaps in a new one, and the models, unchanged, keep their subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctwing/driver_tarvex.hpp"
#include "ctwing/uplink_handler.hpp"
#include "driver_fakes.hpp"

namespace tarvex::ctwing {
namespace {

using nlohmann::json;
using testing::DriverRig;

constexpr int kModels = 10;
constexpr int kDevicesPerModel = 1000;

std::string CustomId(int device) { return "c-" + std::to_string(device); }

// generation g holds devices g*5000 .. g*5000+9999, so consecutive generations
// share half of their devices and each drops the other half.
std::string Fleet(int generation) {
  json models = json::array();
  for (int m = 0; m < kModels; ++m) {
    json devices = json::array();
    for (int d = 0; d < kDevicesPerModel; ++d) {
      const int n = generation * 5000 + m * kDevicesPerModel + d;
      json settings = {{"deviceCustomID", CustomId(n)}, {"ctwingDeviceID", "w"}, {"deviceProtoID", "p"}};
      devices.push_back({{"id", "node-" + std::to_string(n)},
                         {"name", "D" + std::to_string(n)},
                         {"device", {{"settings", settings}}}});
    }
    json settings = {{"tenantId", "t" + std::to_string(m)}, {"token", "k"}, {"topic", "up"}, {"productId", "1"},
                     {"masterKey", "mk"}, {"operator", "op"}};
    json tags = json::array({{{"id", "temp"}, {"name", "温度"}, {"fixed", 1}}});
    models.push_back({{"id", "m" + std::to_string(m)},
                      {"name", "M" + std::to_string(m)},
                      {"device", {{"settings", settings}, {"tags", tags}}},
                      {"devices", devices}});
  }
  return models.dump();
}

TEST(DriverReloadConcurrency, TenThousandDeviceReloadsWhileReportsFlow) {
  DriverRig rig;
  ASSERT_FALSE(rig.driver->Start(rig.app, Fleet(0)));
  ASSERT_EQ(rig.registries.Table()->RTUMap.Size(), static_cast<std::size_t>(kModels * kDevicesPerModel));

  // The script answers at once with one device out of every generation's range.
  std::atomic<int> pick{0};
  UplinkDeps deps;
  deps.registries = &rig.registries;
  deps.runScript = [&pick](const Cancel&, const scriptConfig&, ScriptCallback done) {
    const int n = (pick.fetch_add(7919) & 0x7fffffff) % 30000;
    done(json::array({{{"id", CustomId(n)}, {"values", {{"temp", 21.5}}}, {"time", 0}}}).dump());
  };
  auto handler = NewRecMsgHandler("parse", deps);
  // Millions of lines would pile up in the recording sink; the lines are not what is checked here.
  rig.app.GetLogger()->set_level(spdlog::level::off);

  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> flow;
  for (int t = 0; t < 2; ++t) {
    flow.emplace_back([&] {
      const Cancel ctx = Cancel::Root();
      while (!stop.load()) {
        handler->recMsgData(ctx, rig.app, rig.app, "persistent://aep-msgpush/t0/up", R"({"messageType":"dataReport"})",
                            [&](Error err) { (err ? failed : handled).fetch_add(1); });
        // Paced, so that the reloads are not starved on a small machine (under TSan above all).
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }

  for (int generation = 1; generation <= 4; ++generation) {
    ASSERT_FALSE(rig.driver->Reload(rig.app, Fleet(generation)));

    // Only the devices change: every model keeps its subscription.
    const auto made = rig.clients.Made();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(kModels));
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_TRUE(made[i]->receiving()) << "client " << i << " after reload " << generation;
    }
    EXPECT_EQ(rig.registries.Table()->RTUMap.Size(), static_cast<std::size_t>(kModels * kDevicesPerModel));
    EXPECT_EQ(rig.registries.CtwingMqClientMap.Size(), static_cast<std::size_t>(kModels));
    EXPECT_FALSE(rig.registries.Table()->DeviceCustomID2nodeID.Contains(CustomId((generation - 1) * 5000)));
    EXPECT_TRUE(rig.registries.Table()->DeviceCustomID2nodeID.Contains(CustomId(generation * 5000 + 9999)));
  }
  stop = true;
  for (auto& t : flow) t.join();

  ASSERT_FALSE(rig.driver->Stop(rig.app));
  for (const auto& c : rig.clients.Made()) EXPECT_FALSE(c->receiving());
  EXPECT_GT(handled.load(), 0);
  EXPECT_EQ(failed.load(), 0);  // an unknown device is skipped with a line, not an error
}

}  // namespace
}  // namespace tarvex::ctwing
