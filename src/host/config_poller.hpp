#pragma once
// The polling task: starts the driver by itself once the driver-manager link has
// been up and the platform has a configuration, unless a start/reload request
// has taken charge first.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "host/contract.hpp"

namespace tarvex::host {

class app;

// The state one Start shares between the link task and the polling task.
struct StartFlags {
  std::atomic<bool> wsConnected{false};  // a dial has succeeded once; never cleared
  std::atomic<bool> reloadFlag{false};   // a start/reload request arrived; never cleared
  // Serialises the polling task's flag test and automatic start against a
  // request's flag setting, fetch and driver start/reload.
  std::mutex start_mu;
};

// Fetches the driver configuration (raw bytes; "[]" when there is none).
using ConfigFetch = std::function<Result<std::string>()>;
// Maps a nominal wait to the wait actually taken; identity in production, tests
// record the nominal value and shorten it.
using WaitPolicy = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;

// DriverConfig of the app's REST client with its project, driver and service ids.
ConfigFetch AppConfigFetch(app& a);

struct PollOptions {
  std::chrono::milliseconds connect_wait{10000};  // while the link was never up
  std::chrono::milliseconds retry_wait{60000};    // after a failed or empty fetch
  WaitPolicy wait;
  ConfigFetch fetch;  // AppConfigFetch when unset
};

class ConfigPoller {
 public:
  ConfigPoller(app& a, Driver& driver, StartFlags& flags, PollOptions opts = {});
  ~ConfigPoller();  // RequestStop + join
  ConfigPoller(const ConfigPoller&) = delete;
  ConfigPoller& operator=(const ConfigPoller&) = delete;

  void Begin();
  // Wakes the task from its waits and keeps it from starting the driver; does not wait.
  void RequestStop();
  bool finished() const { return finished_.load(); }

 private:
  void Run();
  bool Wait(std::chrono::milliseconds nominal);  // true when stopped

  app& a_;
  Driver& driver_;
  StartFlags& flags_;
  PollOptions opts_;
  Cancel stop_ = Cancel::Root();
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tarvex::host
