#pragma once
// The process's own resource figures under the names Prometheus' client libraries
// give them, read from /proc/self at every scrape.
#include <optional>

#include "common/metrics.hpp"

namespace tarvex::metrics {

struct ProcessStats {
  double cpuSeconds = 0;  // user + system
  double residentBytes = 0;
  double virtualBytes = 0;
  double threads = 0;
};

// From /proc/self/stat; nothing when it cannot be read (no /proc).
std::optional<ProcessStats> ReadProcessStats();
// Entries of /proc/self/fd (the one used to list them not counted); nothing without /proc.
std::optional<double> OpenFds();
// The soft limit on open files; +Inf when unlimited.
double MaxFds();

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_threads, process_open_fds, process_max_fds
// and process_start_time_seconds (the time of this call). A figure that cannot be
// read shows as NaN.
void AddProcessMetrics(Registry& registry);

}  // namespace tarvex::metrics
