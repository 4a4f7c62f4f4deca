// The registries: per-entry lookups and stores, Reset, and readers that keep
// reading while a reload empties and refills the maps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent_map.hpp"
#include "ctwing/registries.hpp"
#include "driver_fakes.hpp"

namespace tarvex::ctwing {
namespace {

using nlohmann::json;

TEST(RegistryMap, LoadStoreReplaceDrain) {
  ConcurrentMap<std::string, std::string> m;
  EXPECT_FALSE(m.Load("a").has_value());
  m.Store("a", "1");
  m.Store("b", "2");
  m.Store("a", "3");
  EXPECT_EQ(m.Load("a"), std::optional<std::string>("3"));
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_FALSE(m.StoreIfAbsent("b", "x"));
  EXPECT_EQ(m.Load("b"), std::optional<std::string>("2"));
  auto drained = m.Drain();
  EXPECT_EQ(drained.size(), 2u);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_FALSE(m.Contains("a"));
}

// The device table keeps its texts without a string each (keys are the RTUs'
// node ids or sit in the table's arena): they stay valid when the RTU whose
// node id a key was is replaced, when the table is copied and the copy goes on
// being filled, and when the table copied from is gone.
TEST(DeviceTableTexts, OutliveWhatTheyCameFrom) {
  auto device = [](const std::string& node, const std::string& custom) {
    auto rtu = std::make_shared<RTU>();
    rtu->NodeId = node;
    rtu->NodeDriverSettings.DeviceCustomID = custom;
    return std::shared_ptr<const RTU>(std::move(rtu));
  };
  const std::string node(40, 'n'), custom(40, 'c');  // beyond the small-string size
  auto first = std::make_shared<DeviceTable>();
  first->Add(device(node, custom + "1"));
  first->Add(device(node, custom + "2"));  // replaces the RTU the key was taken from
  first->RTUMap.Store(std::string(30, 'k'), device("other", "c3"));  // a key that is not its node id
  auto second = std::make_shared<DeviceTable>(*first);
  for (int i = 0; i < 2000; ++i) second->Add(device(node + std::to_string(i), custom + "-" + std::to_string(i)));
  first.reset();

  EXPECT_EQ(second->RTUMap.Size(), 2002u);
  ASSERT_TRUE(second->RTUMap.Find(node));
  EXPECT_EQ((*second->RTUMap.Find(node))->NodeDriverSettings.DeviceCustomID, custom + "2");
  EXPECT_EQ((*second->RTUMap.Find(std::string(30, 'k')))->NodeId, "other");
  EXPECT_EQ(second->DeviceCustomID2nodeID.Load(custom + "1"), std::optional<std::string_view>(node));
  EXPECT_EQ(second->DeviceCustomID2nodeID.Load(custom + "-1999"), std::optional<std::string_view>(node + "1999"));
  std::size_t keys = 0;
  second->RTUMap.ForEach([&](std::string_view k, const std::shared_ptr<const RTU>& rtu) {
    ++keys;
    if (k != std::string(30, 'k')) {
      EXPECT_EQ(k, rtu->NodeId);
    }
  });
  EXPECT_EQ(keys, 2002u);
}

struct CountingClient final : CtWingMqClient {
  explicit CountingClient(std::atomic<int>& closes) : closes(closes) {}
  void Close() override { ++closes; }
  std::atomic<int>& closes;
};

TEST(RegistryReset, EmptiesAllThreeAndClosesTheClients) {
  Registries r;
  std::atomic<int> closes{0};
  EditTable(r, [](DeviceTable& t) {
    t.RTUMap.Store("n", std::make_shared<const RTU>());
    t.DeviceCustomID2nodeID.Store("c", "n");
  });
  r.CtwingMqClientMap.Store("m", std::make_shared<CountingClient>(closes));
  r.CtwingMqClientMap.Store("m2", std::make_shared<CountingClient>(closes));
  r.Reset();
  EXPECT_EQ(r.Table()->RTUMap.Size(), 0u);
  EXPECT_EQ(r.Table()->DeviceCustomID2nodeID.Size(), 0u);
  EXPECT_EQ(r.CtwingMqClientMap.Size(), 0u);
  EXPECT_EQ(closes.load(), 2);
}

TEST(RegistryReset, RTUHeldByATaskOutlivesTheReset) {
  Registries r;
  auto rtu = std::make_shared<RTU>();
  rtu->NodeId = "n";
  rtu->Tags = std::make_shared<const TagList>(TagList{DecodeConfigTag(R"({"id":"t"})").value()});
  EditTable(r, [&](DeviceTable& t) { t.RTUMap.Store("n", std::shared_ptr<const RTU>(std::move(rtu))); });
  std::shared_ptr<const RTU> held = *r.Table()->RTUMap.Load("n");
  r.Reset();
  EXPECT_EQ(held->NodeId, "n");
  EXPECT_EQ(held->Tags->at(0).ID, "t");
}

// Readers look devices up the way the uplink does (custom id -> node id -> RTU)
// while reloads replace the device table. A reader always finds every device
// (a reload swaps whole tables, it never shows an empty one), and every RTU it
// gets is consistent with the key it asked for.
TEST(RegistryConcurrency, ReadersDuringReloads) {
  testing::DriverRig rig;
  constexpr int kDevices = 200;
  auto doc = [&](int generation) {
    json devices = json::array();
    for (int i = 0; i < kDevices; ++i) {
      json tag = {{"id", "g" + std::to_string(generation)}};
      json dev = json::object();
      dev["id"] = "n" + std::to_string(i);
      dev["name"] = "d";
      dev["device"]["settings"]["deviceCustomID"] = "c" + std::to_string(i);
      dev["device"]["tags"] = json::array({tag});
      devices.push_back(dev);
    }
    json m = json::object();
    m["id"] = "m";
    m["name"] = "M";
    m["device"]["settings"] = {{"tenantId", "t"}, {"token", "k"}, {"topic", "x"}};
    m["devices"] = devices;
    return json::array({m}).dump();
  };
  ASSERT_FALSE(rig.driver->Start(rig.app, doc(0)));

  std::atomic<bool> done{false};
  std::atomic<long> hits{0}, misses{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int i = t;
      while (!done.load(std::memory_order_relaxed)) {
        i = (i + 7) % kDevices;
        std::string custom = "c" + std::to_string(i);
        auto table = rig.registries.Table();
        auto node = table->DeviceCustomID2nodeID.Load(custom);
        if (!node) {
          ++misses;
          continue;
        }
        if (*node != "n" + std::to_string(i)) ++bad;
        auto rtu = table->RTUMap.Load(*node);
        if (!rtu) {
          ++misses;
          continue;
        }
        const RTU& r = **rtu;
        if (r.NodeId != *node || r.NodeDriverSettings.DeviceCustomID != custom || r.Tags->size() != 1 ||
            r.Tags->at(0).ID.rfind("g", 0) != 0) {
          ++bad;
        }
        ++hits;
      }
    });
  }
  for (int g = 1; g <= 15; ++g) {
    ASSERT_FALSE(rig.driver->Reload(rig.app, doc(g)));
  }
  done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(rig.registries.Table()->RTUMap.Size(), static_cast<size_t>(kDevices));
  // Only the devices changed: the model kept its one subscription.
  auto made = rig.clients.Made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made.back()->receiving());
}

// A shutdown Stop from another thread while the link task reloads: no race on
// the driver's signal, and once both are done nothing made before the last
// reload still receives.
TEST(RegistryConcurrency, StopRacesReload) {
  testing::DriverRig rig;
  json m = json::object();
  m["id"] = "m";
  m["name"] = "M";
  m["device"]["settings"] = {{"tenantId", "t"}, {"token", "k"}, {"topic", "x"}};
  json dev = json::object();
  dev["id"] = "n";
  dev["device"]["settings"]["deviceCustomID"] = "c";
  m["devices"] = json::array({dev});
  const std::string doc = json::array({m}).dump();
  ASSERT_FALSE(rig.driver->Start(rig.app, doc));
  std::thread stopper([&] {
    for (int i = 0; i < 50; ++i) {
      (void)rig.driver->Stop(rig.app);
      (void)rig.driver->CurrentSignal();
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(rig.driver->Reload(rig.app, doc));
  stopper.join();
  auto made = rig.clients.Made();
  for (size_t i = 0; i + 1 < made.size(); ++i) EXPECT_FALSE(made[i]->receiving()) << i;
}

}  // namespace
}  // namespace tarvex::ctwing
