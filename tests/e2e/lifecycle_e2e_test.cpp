// tarvex as a service: under a service manager's notify socket, reloaded by
// SIGHUP, stopped by SIGTERM with status 0; and the units it ships with.
#include <cstdio>
#include <regex>

#include "e2e/sandbox_env.hpp"
#include "support/notify_socket.hpp"

namespace tarvex::e2e {
namespace {

using tarvex::testing::NotifySocket;

class Lifecycle : public SandboxTest {
 protected:
  int ConfigFetches() {
    json r = control_->Get("/platform/records?kind=config");
    return r.is_array() ? static_cast<int>(r.size()) : -1;
  }
};

// As systemd runs it (Type=notify, WatchdogSec): READY=1 once the link is up,
// WATCHDOG=1 at half the interval, STATUS= with the readiness and the models
// subscribed; SIGHUP reloads
// once between RELOADING=1 and READY=1 and the process goes on; SIGTERM sends STOPPING=1 and exits 0 after
// an orderly teardown.
TEST_F(Lifecycle, NotifiesTheServiceManagerReloadsOnSighupAndExitsZero) {
  NotifySocket notify(tmp_.path() + "/notify");
  ASSERT_TRUE(notify.ok());
  // WATCHDOG_PID must be the driver's own pid: the shell's, which exec keeps.
  const std::map<std::string, std::string> env{{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "2000000"}};
  tarvex_outputs_.push_back(tmp_.path() + "/tarvex-notify.out");
  tarvex_child_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\"", tarvex_}, dir_,
      tarvex_outputs_.back(), env);

  ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << notify.All() << tarvex_child_->Output();
  EXPECT_GT(notify.Count("READY=1"), 0);
  // Nobody sends start: the driver starts by itself once the link is up.
  ASSERT_TRUE(WaitConsumers({"env-sensors", "valves", "valve-events"})) << tarvex_child_->Output();
  // A 2 s watchdog: pinged about every second.
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        notify.ReadFor(100ms);
        return notify.Count("WATCHDOG=1") >= 3;
      },
      20s, 10ms))
      << notify.All();
  // The status line follows the subscriptions: every model subscribed, none waiting.
  EXPECT_TRUE(notify.WaitFor("STATUS=ready; models: 2 subscribed, 0 waiting", 20s)) << notify.All();

  // SIGHUP: the configuration is fetched again and the driver reloaded.
  // RELOADING=1 while it runs, READY=1 again once it is done.
  const int fetches = ConfigFetches();
  ASSERT_GE(fetches, 1);
  const int readies = notify.Count("READY=1");
  tarvex_child_->Signal(SIGHUP);
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] { return tarvex_child_->Output().find("收到SIGHUP, 驱动重启成功") != std::string::npos; }, 30s, 50ms))
      << tarvex_child_->Output();
  ASSERT_TRUE(tarvex::testing::WaitUntil(
      [&] {
        notify.ReadFor(100ms);
        return notify.Count("READY=1") > readies;
      },
      20s, 10ms))
      << notify.All();
  EXPECT_EQ(notify.Count("RELOADING=1"), 1) << notify.All();
  std::size_t reloading = 0, readyAgain = 0;
  for (std::size_t i = 0; i < notify.Messages().size(); ++i) {
    const std::string& m = notify.Messages()[i];
    if (m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0) reloading = i;
    if (m.rfind("READY=1", 0) == 0) readyAgain = i;
  }
  EXPECT_GT(reloading, 0u) << notify.All();
  EXPECT_GT(readyAgain, reloading) << notify.All();
  EXPECT_EQ(ConfigFetches(), fetches + 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tarvex_child_->Running());
  ASSERT_TRUE(WaitConsumers({"env-sensors", "valves", "valve-events"}));
  // Still serving: a report becomes a point.
  json r = control_->Post("/devices/publish",
                          {{"model", "model-valve"}, {"node", "node-valve-1"}, {"values", {{"valve", 1}, {"flow", 2.5}}}});
  ASSERT_TRUE(r.is_object() && r.value("count", 0) == 1) << r.dump();
  EXPECT_EQ(WaitPoints("node-valve-1").size(), 1u);

  tarvex_child_->Signal(SIGTERM);
  auto status = tarvex_child_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "tarvex did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ASSERT_TRUE(notify.WaitFor("STOPPING=1", 5s)) << notify.All();
  const std::string out = tarvex_child_->Output();
  EXPECT_NE(out.find("退出, 状态 0, 未发送而丢弃的指令 0 条"), std::string::npos) << Tail(out);
}

// ---- the units -------------------------------------------------------------

std::string RunText(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

const char* kUnits[] = {"tarvex.service", "tarvex@.service"};

// systemd-analyze finds nothing wrong with either unit (the binary they start
// is the one built here, as the check wants an executable at that path).
TEST(Units, VerifyCleanly) {
  if (!FindOnPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  tarvex::testing::TempDir dir;
  const std::string built = tarvex::testing::BuiltProgram("tarvex");
  for (const char* unit : kUnits) {
    std::string text = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/packaging/systemd/" + unit);
    for (size_t at; (at = text.find("/usr/bin/tarvex")) != std::string::npos;) text.replace(at, 15, built);
    const std::string path = dir.path() + "/" + unit;
    WriteFile(path, text);
    int status = -1;
    std::string out = RunText("systemd-analyze verify '" + path + "'", &status);
    EXPECT_EQ(status, 0) << unit << ":\n" << out;
    EXPECT_EQ(out, "") << unit;
  }
}

// Their sandboxing keeps its exposure level.
TEST(Units, ExposureNoHigherThanBefore) {
  if (!FindOnPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  for (const char* unit : kUnits) {
    int status = -1;
    std::string out = RunText(std::string("systemd-analyze security --offline=yes '") + TARVEX_SOURCE_DIR +
                                  "/packaging/systemd/" + unit + "'",
                              &status);
    std::smatch m;
    static const std::regex level("Overall exposure level for [^:]+: ([0-9.]+)");
    ASSERT_TRUE(std::regex_search(out, m, level)) << out;
    EXPECT_LE(std::stod(m[1].str()), 1.5) << unit;
  }
}

}  // namespace
}  // namespace tarvex::e2e
