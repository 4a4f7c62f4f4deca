#include "host/lifecycle/memory_trim.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/io_runtime.hpp"

namespace tarvex::host {
namespace {

long ResidentKb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What a burst leaves behind: 64 MiB of small blocks, written and freed on a
// thread of their own (so in its arena), all but the last, which keeps the
// freed run in the middle of the heap where glibc does not return it itself.
TEST(MemoryTrim, FreedMemoryOfABurstGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator replaces glibc's";
#endif
  void* pinned = nullptr;
  std::thread([&pinned] {
    std::vector<void*> blocks;
    for (int i = 0; i < 64 * 1024; ++i) {
      blocks.push_back(std::malloc(1000));
      std::memset(blocks.back(), 1, 1000);
    }
    pinned = blocks.back();
    blocks.pop_back();
    for (void* b : blocks) std::free(b);
  }).join();
  const long before = ResidentKb();
  EXPECT_TRUE(ReleaseFreeMemory());
  const long after = ResidentKb();
  std::free(pinned);
  EXPECT_LT(after, before - 32 * 1024) << "resident " << before << " kB before, " << after << " kB after";

  // The periodic form runs on the context it is given and stops when its owner ends it.
  IoRuntime io(2);
  { MemoryTrim trim(io.context(), std::chrono::milliseconds(1)); }
  io.Stop();
}

}  // namespace
}  // namespace tarvex::host
