#pragma once
// The steady clock in whole milliseconds, for deadlines and "since when" marks
// kept in an atomic.
#include <chrono>
#include <cstdint>

namespace tarvex {

inline int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarvex
