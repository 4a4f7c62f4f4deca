#pragma once
// Gives the allocator's free memory back to the system now and then. glibc
// keeps what a burst freed inside its per-thread arenas (only the top of a
// heap goes back on its own), so after bursts of short-lived allocations -
// reports held through a script-service outage, a fresh channel per call while
// it redials - the resident size stays at the peak with little of it in use.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace tarvex::host {

// Returns the free pages of every arena to the system; true when any went back.
bool ReleaseFreeMemory();

// Calls ReleaseFreeMemory every `every` from a timer on io, until destroyed.
class MemoryTrim {
 public:
  // io must outlive the trim.
  MemoryTrim(boost::asio::io_context& io, std::chrono::milliseconds every);
  // Cancels the timer; no trim starts afterwards.
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::host
