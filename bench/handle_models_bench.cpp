// The configuration pass at fleet size: a document of 100 models with 1,000
// devices each (4 model tags, every tenth device overriding one), as Reload runs
// it (stop, empty the registries, decode, validate, fill the registries, make
// one subscription client per model - a client that does nothing here). Each
// model carries a parse and a command script of realistic size.
//   BM_ReloadPass: time per pass; counters: devices/s, registry bytes per device
//                  (heap held by the filled registries and their records,
//                  measured with mallinfo2 after the pass)
//   BM_DecodeOnly: decoding the document alone (into the whole decoded document),
//                  for comparison
//   BM_MillionDevices: the same pass over one model of 1,000,000 devices (about
//                  160 MB of document)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/ctwing/driver_fakes.hpp"
#include "../tests/ctwing/fleet_document.hpp"
#include "ctwing/config_model.hpp"

namespace {

using nlohmann::json;
using tarvex::ctwing::testing::DriverRig;

constexpr int kModels = 100;
constexpr int kDevicesPerModel = 1000;

// Scripts of the size a real model carries (the sample model's are 1.4 and 1.0 KB).
std::string ScriptOfSize(const char* name, std::size_t size) {
  std::string s = std::string("function handle(input) { // ") + name + "\n";
  while (s.size() < size - 2) s += "  const x = input; // padding to a realistic size\n";
  return s + "}\n";
}

std::string FleetDocument() {
  const std::string parse = ScriptOfSize("parse", 1400);
  const std::string command = ScriptOfSize("command", 1000);
  json models = json::array();
  for (int m = 0; m < kModels; ++m) {
    const std::string mid = "model-" + std::to_string(m);
    json tags = json::array({
        {{"id", "temperature"}, {"name", "温度"}, {"fixed", 1}, {"range", {{"minValue", -40}, {"maxValue", 85}, {"active", "boundary"}}}},
        {{"id", "humidity"}, {"name", "湿度"}, {"tagValue", {{"minRaw", 0}, {"maxRaw", 4095}, {"minValue", 0}, {"maxValue", 100}}}},
        {{"id", "battery"}, {"name", "电池电压"}, {"mod", 0.001}},
        {{"id", "rssi"}, {"name", "信号强度"}},
    });
    json devices = json::array();
    for (int d = 0; d < kDevicesPerModel; ++d) {
      const std::string nid = mid + "-node-" + std::to_string(d);
      json dev = {{"driver", "tarvex"},
                  {"settings",
                   {{"deviceCustomID", "8625920" + std::to_string(m * kDevicesPerModel + d)},
                    {"ctwingDeviceID", "15114816" + std::to_string(m * kDevicesPerModel + d)},
                    {"deviceProtoID", "lwm2m"}}}};
      if (d % 10 == 0) dev["tags"] = json::array({{{"id", "temperature"}, {"name", "温度(精确)"}, {"fixed", 2}}});
      devices.push_back({{"id", nid}, {"name", "设备 " + nid}, {"device", dev}});
    }
    models.push_back({{"id", mid},
                      {"name", "模型 " + mid},
                      {"device",
                       {{"driver", "tarvex"},
                        {"settings",
                         {{"tenantId", "2000033629"},
                          {"token", "token-" + mid},
                          {"topic", "topic-" + mid},
                          {"parseHandle", parse},
                          {"commandHandle", command},
                          {"ak", "ak"},
                          {"sk", "sk"},
                          {"productId", "15114816"},
                          {"masterKey", "mk"},
                          {"operator", "op"}}},
                        {"tags", tags}}},
                      {"devices", devices}});
  }
  return models.dump();
}

const std::string& Document() {
  static const std::string doc = FleetDocument();
  return doc;
}

constexpr double kDevices = static_cast<double>(kModels) * kDevicesPerModel;

// Reload passes over doc, which registers `devices` devices.
void Passes(benchmark::State& state, const std::string& doc, double devices) {
  DriverRig rig;
  double heldBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.registries.Reset();
    rig.app.ClearLines();
    const auto before = mallinfo2().uordblks;
    state.ResumeTiming();

    auto err = rig.driver->Reload(rig.app, doc);

    state.PauseTiming();
    if (err) state.SkipWithError(err.message().c_str());
    heldBytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    if (static_cast<double>(rig.registries.Table()->RTUMap.Size()) != devices) state.SkipWithError("devices missing");
    state.ResumeTiming();
  }
  state.counters["devices/s"] = benchmark::Counter(devices * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes/device"] = heldBytes / devices;
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}

void BM_ReloadPass(benchmark::State& state) { Passes(state, Document(), kDevices); }
BENCHMARK(BM_ReloadPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeOnly(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto models = tarvex::ctwing::DecodeConfig(doc);
    if (!models.ok()) state.SkipWithError(models.error().message().c_str());
    benchmark::DoNotOptimize(models);
  }
  state.counters["devices/s"] = benchmark::Counter(kDevices * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One model, a million devices without tags of their own.
std::string MillionDocument() {
  return tarvex::ctwing::testing::FleetDocument(
      1000000,
      R"({"tenantId":"2000099999","token":"bench-token","topic":"bench-reports",)"
      R"("parseHandle":"function handle(input) { return []; }","commandHandle":"function handle(input) { return {}; }",)"
      R"("ak":"benchAk","sk":"benchSk","productId":"15000001","masterKey":"benchMasterKey","operator":"bench"})",
      R"([{"id":"temperature","name":"temperature","fixed":1,"range":{"minValue":-40,"maxValue":85,"active":"boundary"}},)"
      R"({"id":"humidity","name":"humidity","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100},"fixed":1},)"
      R"({"id":"seq","name":"seq"},{"id":"sentUs","name":"sentUs"}])");
}

void BM_MillionDevices(benchmark::State& state) {
  static const std::string doc = MillionDocument();
  Passes(state, doc, 1e6);
}
BENCHMARK(BM_MillionDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
