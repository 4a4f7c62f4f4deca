// Configurations at their size limits: a document of a million devices is
// taken and its devices are served (reports through the emulated push
// service reach devices at its start, middle and end); three hundred models
// are all subscribed and each delivers a report; a document over the
// configured cap of REST answers is refused with a line naming the setting,
// and the driver keeps the configuration it has.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/io_runtime.hpp"
#include "settings_from.hpp"
#include "ctwing/ctwing_mq_client_impl.hpp"
#include "host/app.hpp"
#include "host/link/link.hpp"
#include "platform/fake_platform.hpp"
#include "pulsar/emulator.hpp"
#include "support/test_env.hpp"
#include "fleet_document.hpp"
#include "uplink_fakes.hpp"

namespace tarvex::ctwing::testing {
namespace {

using namespace std::chrono_literals;
using tarvex::pulsar::testing::Emulator;
using tarvex::testing::WaitUntil;

// Given both to the emulator on its command line and to every model's settings, so the two sides
// agree on it.
constexpr const char* kToken = "large-config-token";

// One model on tenant t1, topic big, with one tag, and `devices` devices.
std::string Document(std::size_t devices) {
  // Both texts are spliced in as raw JSON, so each must be valid by itself. Tenant t1 and topic
  // big show up on the push service as aep-msgpush/t1/big.
  return FleetDocument(devices,
                       R"({"tenantId":"t1","token":")" + std::string(kToken) +
                           R"(","topic":"big","parseHandle":"points","productId":"15000001","masterKey":"mk","operator":"op"})",
                       R"([{"id":"temp","name":"temperature","fixed":1}])");
}

// The driver with real subscriptions to the push-service emulator and a real
// script service. Members are built in this order and torn down in reverse:
// the driver (and its clients) before the executor they run on.
struct PushRig {
  // Members are built in declaration order, not in the order written here: emu has to stay
  // declared ahead of settings, which reads its URL and CA file.
  PushRig()
      : emu({"--token", kToken}),
        settings(SettingsFrom({{"CTWING.MQSERVER", emu.tls_url()}, {"TLS.CAFILE", emu.ca_file()}})) {
    DriverTarvexDeps deps;
    deps.script = settings.script;
    // Starting a script is replaced by a stub that runs nothing and returns a default Error.
    deps.startScript = [](const Cancel&, host::LoggerSource&, const reqScript&) { return Error(); };
    deps.newMqClient = RealMqClientFactory(settings, scripts.slot(), reg, io.context());
    deps.registries = &reg;
    deps.out = &out;
    driver = NewDriverTarvex(std::move(deps));
  }

  Emulator emu;
  ScriptServer scripts;
  Settings settings;
  IoRuntime io{2};
  Registries reg;
  std::ostringstream out;
  std::unique_ptr<DriverTarvex> driver;
};

TEST(LargeConfiguration, AMillionDevicesAreTakenAndServed) {
  if (auto why = Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PushRig rig;
  ASSERT_TRUE(rig.emu.start_error().empty()) << rig.emu.start_error();
  ASSERT_TRUE(rig.scripts.started());
  PointApp app;

  constexpr std::size_t kDevices = 1000000;
  {
    // The text lives in this block alone, so its memory is given back before the waits below, and
    // the driver has to serve the devices without it.
    const std::string doc = Document(kDevices);
    // Guards the test's own premise: 100 << 20 is 104857600 bytes, so the document has to average
    // about 105 bytes a device or more.
    ASSERT_GT(doc.size(), std::size_t{100} << 20);
    ASSERT_FALSE(rig.driver->Start(app, doc));
  }
  EXPECT_EQ(rig.out.str(), "");
  // One entry per device in both tables: a node id or custom id that was dropped or merged with
  // another would make one of them smaller.
  EXPECT_EQ(rig.reg.Table()->RTUMap.Size(), kDevices);
  EXPECT_EQ(rig.reg.Table()->DeviceCustomID2nodeID.Size(), kDevices);

  const std::string topic = "aep-msgpush/t1/big";
  // Publishing waits until the emulator lists a consumer on the topic; the return of Start is not
  // taken as proof that the subscription is up.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // value() returns its own copy of the array, so the loop may run on after the temporary
        // answer of Get is gone; an answer without the key gives an empty loop and another try.
        for (const auto& c : rig.emu.Get("/consumers").value("consumers", nlohmann::json::array())) {
          if (c.is_object() && c.value("topic", "") == "persistent://" + topic) return true;
        }
        return false;
      },
      30s));
  const std::size_t picked[] = {0, kDevices / 2, kDevices - 1};
  nlohmann::json messages = nlohmann::json::array();
  for (std::size_t i : picked) {
    // Each device gets a value of its own, which tells the reports apart: device 500000 sends
    // 500020.25. Quarters are exact in a double, so the maps can be compared with == later on.
    const nlohmann::json report = {
        {"messageType", "dataReport"},
        {"points", {{{"id", "dev-" + std::to_string(i)}, {"values", {{"temp", 20.25 + static_cast<double>(i)}}}}}}};
    messages.push_back({{"payload", report.dump()}});
  }
  auto sent = rig.emu.Post("/publish", {{"topic", topic}, {"messages", messages}});
  // An answer without a count reads as -1 and fails here with the answer printed, rather than as a
  // timeout further down.
  ASSERT_EQ(sent.value("count", -1), 3) << sent.dump();

  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == 3; }, 30s));
  std::map<std::string, double> got;
  for (const auto& p : app.Points()) {
    ASSERT_EQ(p.fields.size(), 1u);
    EXPECT_EQ(p.fields[0].tag->id, "temp");
    EXPECT_EQ(p.fields[0].tag->fixed, 1);
    // Reports name the custom id (dev-0) while points carry the node id (node-0), so the key also
    // checks that translation. With exactly three points, three different keys leave no room for a
    // duplicate.
    got[p.id] = p.fields[0].value.get<double>();
  }
  std::map<std::string, double> want;
  for (std::size_t i : picked) want["node-" + std::to_string(i)] = 20.25 + static_cast<double>(i);
  EXPECT_EQ(got, want);

  // The driver is stopped first, since its client factory was given these registries; they are
  // emptied once Stop has returned.
  ASSERT_FALSE(rig.driver->Stop(app));
  rig.reg.Reset();
}

// `models` models, each its own tenant (so its own subscription) with one
// device: model i is tenant "t<i>", device "dev-<i>" (node "node-<i>").
std::string ManyModels(std::size_t models) {
  std::string doc = "[";
  for (std::size_t i = 0; i < models; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) doc += ',';
    // Topic, product and key are the same in all models, so the tenant alone keeps the
    // subscriptions apart: model 7 listens on aep-msgpush/t7/m. The tag has no fixed setting here.
    doc += R"({"id":"model-)" + n + R"(","name":"model )" + n +
           R"(","device":{"driver":"tarvex","settings":{"tenantId":"t)" + n + R"(","token":")" + kToken +
           R"(","topic":"m","parseHandle":"points","productId":"15000001","masterKey":"mk","operator":"op"},)" +
           R"("tags":[{"id":"temp","name":"temperature"}]},"devices":[{"id":"node-)" + n +
           R"(","name":"device )" + n + R"(","device":{"driver":"tarvex","settings":{"deviceCustomID":"dev-)" + n +
           R"(","ctwingDeviceID":"15000001dev-)" + n + R"(","deviceProtoID":"lwm2m"}}}]})";
  }
  return doc + "]";
}

TEST(LargeConfiguration, ThreeHundredModelsAreAllSubscribedAndEachDeliversAReport) {
  if (auto why = Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PushRig rig;
  ASSERT_TRUE(rig.emu.start_error().empty()) << rig.emu.start_error();
  ASSERT_TRUE(rig.scripts.started());
  PointApp app;

  constexpr int kModels = 300;
  ASSERT_FALSE(rig.driver->Start(app, ManyModels(kModels)));
  EXPECT_EQ(rig.out.str(), "");
  // Counts the consumers of this configuration by the topic ending they share, whatever their
  // tenant.
  auto subscribed = [&] {
    std::size_t n = 0;
    for (const auto& c : rig.emu.Get("/consumers").value("consumers", nlohmann::json::array())) {
      if (c.is_object() && c.value("topic", "").ends_with("/m")) ++n;
    }
    return n;
  };
  // The count has to be exactly 300: a model subscribed twice would give 301 and time out just
  // like a missing one. On failure the message asks the emulator again, so its number may be newer
  // than the last one compared.
  ASSERT_TRUE(WaitUntil([&] { return subscribed() == kModels; }, 120s)) << subscribed() << " of " << kModels;

  for (int i = 0; i < kModels; ++i) {
    // The value is the model's own index, so a report that reached another model's device shows up
    // as a wrong pair in the final map.
    const nlohmann::json report = {
        {"messageType", "dataReport"},
        {"points", {{{"id", "dev-" + std::to_string(i)}, {"values", {{"temp", i}}}}}}};
    // Every tenant has its own topic, so this takes one request per model where the test above
    // sends its three reports in one.
    auto sent = rig.emu.Post("/publish", {{"topic", "aep-msgpush/t" + std::to_string(i) + "/m"},
                                      {"messages", nlohmann::json::array({{{"payload", report.dump()}}})}});
    ASSERT_EQ(sent.value("count", -1), 1) << sent.dump();
  }
  ASSERT_TRUE(WaitUntil([&] { return app.PointCount() == kModels; }, 120s)) << app.PointCount() << " of " << kModels;
  std::map<std::string, int> got;
  for (const auto& p : app.Points()) {
    ASSERT_EQ(p.fields.size(), 1u);
    got[p.id] = p.fields[0].value.get<int>();
  }
  std::map<std::string, int> want;
  for (int i = 0; i < kModels; ++i) want["node-" + std::to_string(i)] = i;
  EXPECT_EQ(got, want);  // each model's report reached its own device, once

  ASSERT_FALSE(rig.driver->Stop(app));
  rig.reg.Reset();
}

TEST(LargeConfiguration, ADocumentOverTheCapIsRefusedAndTheConfigurationStays) {
  platform::testing::FakePlatform platform;
  const std::string small = Document(2);
  // The 38 devices more than in small add over 5000 bytes, far beyond the 1000 bytes of slack in
  // the cap below, while small itself fits.
  const std::string large = Document(40);
  platform.OnRequest(platform::testing::Reply{200, "application/json", small});

  host::app a;
  a.Logger = std::make_shared<spdlog::logger>("large-config", std::make_shared<RecordingSink>());
  a.identity.project = "default";
  a.identity.driverId = "drv-1";
  a.identity.serviceId = "svc-1";
  platform::ClientOptions options;
  // Derived from small, so the cap still lies between the two documents if their text changes.
  options.max_response_bytes = small.size() + 1000;
  a.api = platform::NewClient("http", "127.0.0.1", platform.port(), a.identity.project, "", "", options);

  DriverRig rig;
  host::StartFlags flags;
  host::Link link(a, *rig.driver, flags);  // answers requests; never dialed here

  // Requests are dispatched directly on the link, which fetches the configuration from the fake
  // platform. One model with two devices gives two table entries and one client.
  auto started = link.Dispatch("start", nullptr);
  ASSERT_EQ(started.code, 200) << started.result.dump();
  EXPECT_EQ(rig.registries.Table()->RTUMap.Size(), 2u);
  ASSERT_EQ(rig.clients.Made().size(), 1u);

  // Has to be set before the reload, which fetches the configuration again and must now meet the
  // larger answer.
  platform.OnRequest(platform::testing::Reply{200, "application/json", large});
  auto reloaded = link.Dispatch("reload", nullptr);
  EXPECT_EQ(reloaded.code, 400);
  // Built at run time because the platform's port and the cap vary. The path holds the driver and
  // service ids set on the app above.
  EXPECT_EQ(reloaded.result.value("message", ""),
            "查询配置错误,Get \"http://127.0.0.1:" + std::to_string(platform.port()) +
                "/driver/driver/drv-1/svc-1/config\": response body larger than " +
                std::to_string(options.max_response_bytes) + " bytes (rest.maxResponseBytes)");
  EXPECT_EQ(rig.registries.Table()->RTUMap.Size(), 2u);
  EXPECT_TRUE(rig.registries.Table()->RTUMap.Contains("node-1"));
  // The first client must still be receiving and no second one made: a reload that tore down and
  // rebuilt the subscription would leave the table sizes alone but show up here.
  EXPECT_TRUE(rig.clients.Made()[0]->receiving());
  EXPECT_EQ(rig.clients.Made().size(), 1u);
}

}  // namespace
}  // namespace tarvex::ctwing::testing
