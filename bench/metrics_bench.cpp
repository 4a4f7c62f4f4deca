// What the uplink's counters cost per report, without the rest of the uplink.
//   BM_ReportCounters: the metric work one published report of one point does
//                      (received, script call with its latency, point published,
//                      acknowledged, ended), on 1 and 2 threads writing the same
//                      model's counters
//   BM_ClockRead:      one steady_clock read (the script call's latency takes two)
#include <benchmark/benchmark.h>

#include <chrono>

#include "ctwing/ctwing_metrics.hpp"

namespace {

using namespace tarvex::ctwing;

ModelMetrics& Model() {
  static ModelMetrics m = ForModel("bench-model");
  return m;
}

void BM_ReportCounters(benchmark::State& state) {
  ModelMetrics& m = Model();
  for (auto _ : state) {
    m.reports.Enter();
    const auto started = std::chrono::steady_clock::now();
    m.ScriptCall(ScriptOutcome::kOk,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 0.0017);
    m.pointsPublished.Inc();
    m.acknowledged.Inc();
    m.ReportEnded(ReportOutcome::kPublished);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReportCounters)->Threads(1)->Threads(2)->UseRealTime();

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_ClockRead);

}  // namespace

BENCHMARK_MAIN();
