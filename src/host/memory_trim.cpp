/*
 * Calls malloc_trim at a fixed interval on a separate thread until the destructor cancels the wait
 * and joins.
 */
#include "host/memory_trim.hpp"

#include <malloc.h>

namespace tarvex::host {

bool ReleaseFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

// The wait comes first, so nothing is trimmed until one full interval has passed.
MemoryTrim::MemoryTrim(std::chrono::milliseconds every)
    : thread_([stop = stop_, every] {
        while (!stop.wait_for(every)) ReleaseFreeMemory();
      }) {}

MemoryTrim::~MemoryTrim() {
  stop_.cancel();
  thread_.join();
}

}  // namespace tarvex::host
