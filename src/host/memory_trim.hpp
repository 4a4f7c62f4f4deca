#pragma once
// Gives the allocator's free memory back to the system now and then. glibc
// keeps what a burst freed inside its per-thread arenas (only the top of a
// heap goes back on its own), so after bursts of short-lived allocations -
// reports held through a script-service outage, a fresh channel per call while
// it redials - the resident size stays at the peak with little of it in use.
#include <chrono>
#include <thread>

#include "common/cancel.hpp"

namespace tarvex::host {

// Returns the free pages of every arena to the system; true when any went back.
bool ReleaseFreeMemory();

// Calls ReleaseFreeMemory every `every` on a thread of its own, until destroyed.
class MemoryTrim {
 public:
  explicit MemoryTrim(std::chrono::milliseconds every);
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

 private:
  Cancel stop_ = Cancel::Root();
  std::thread thread_;
};

}  // namespace tarvex::host
