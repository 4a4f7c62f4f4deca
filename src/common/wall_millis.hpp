#pragma once
// The system clock since the epoch, for time stamps that leave the process
// (points, events, run logs, signatures, metrics); SteadyMillis is for
// measuring time.
#include <chrono>
#include <cstdint>

namespace tarvex {

inline int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarvex
