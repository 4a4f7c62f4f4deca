#include "host/lifecycle/exit_now.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace tarvex::host {
namespace {

// What is still buffered in the C streams reaches its file before the process ends.
TEST(ExitNow, FlushesBufferedOutputAndEndsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    static char buf[4096];
    std::setvbuf(stderr, buf, _IOFBF, sizeof buf);  // hold the line back, as a pipe's buffer would
    std::fputs("last words", stderr);
    ExitNow(3);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "last words");
}

}  // namespace
}  // namespace tarvex::host
