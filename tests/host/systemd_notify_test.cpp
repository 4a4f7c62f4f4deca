// The service manager's notifications around a reload: RELOADING=1 with the
// monotonic time, then READY=1 with the status; nothing of the kind before the
// start-up's READY=1.
#include "host/observe/systemd_notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/io_runtime.hpp"
#include "support/notify_socket.hpp"
#include "support/test_env.hpp"

namespace tarvex::host {
namespace {

using namespace std::chrono_literals;

TEST(SystemdNotify, AReloadIsBracketedByReloadingAndReady) {
  tarvex::testing::TempDir dir;
  tarvex::testing::NotifySocket socket(dir.path() + "/notify");
  ASSERT_TRUE(socket.ok());
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  IoRuntime io(1);
  {
    SystemdNotifier notifier(io.context(), [] { return std::string("ready; models: 1 subscribed, 0 waiting"); });
    ASSERT_TRUE(notifier.enabled());
    notifier.Reloading();  // still starting: the manager would take READY=1 for the start's
    notifier.Reloaded();
    notifier.Ready();
    ASSERT_TRUE(socket.WaitFor("READY=1", 30s)) << socket.All();
    notifier.Reloading();
    notifier.Reloaded();
    ASSERT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          socket.ReadFor(50ms);
          return socket.Count("READY=1") == 2;
        },
        30s))
        << socket.All();
  }
  ::unsetenv("NOTIFY_SOCKET");
  const auto& m = socket.Messages();
  ASSERT_EQ(m.size(), 3u) << socket.All();
  EXPECT_EQ(m[0], "READY=1\nSTATUS=ready; models: 1 subscribed, 0 waiting");
  EXPECT_EQ(m[1].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << m[1];
  EXPECT_NE(m[1].find("\nSTATUS=reloading configuration"), std::string::npos) << m[1];
  const auto usec = std::stoull(m[1].substr(m[1].find('=', 12) + 1));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_GT(usec, 0u);
  EXPECT_LE(usec, static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u);
  EXPECT_EQ(m[2], "READY=1\nSTATUS=ready; models: 1 subscribed, 0 waiting");
}

}  // namespace
}  // namespace tarvex::host
