#pragma once
// The polling task: starts the driver by itself once the driver-manager link has
// been up and the platform has a configuration, unless a start/reload request
// has taken charge first. Its waits are timers on the process's executor; the
// fetch and the driver's start run on a task pool.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "common/task_pool.hpp"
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
  // The executor the timers run on (it must run until the poller is
  // destroyed): the app's when unset, else one of the poller's own.
  boost::asio::io_context* io = nullptr;
  // Where the fetch and the driver's start run; a pool of the poller's own when unset.
  TaskPool* pool = nullptr;
};

// The executor and task pool a part of the framework runs on: those handed
// in (the executor falls back to the app's), else a small one of its own.
class WorkPlace {
 public:
  WorkPlace(app& a, boost::asio::io_context* io, TaskPool* pool);
  boost::asio::io_context& io() const { return *io_; }
  TaskPool& pool() const { return *pool_; }

 private:
  std::unique_ptr<IoRuntime> own_io_;
  std::unique_ptr<TaskPool> own_pool_;
  boost::asio::io_context* io_;
  TaskPool* pool_;
};

class ConfigPoller {
 public:
  ConfigPoller(app& a, Driver& driver, StartFlags& flags, PollOptions opts = {});
  // RequestStop, then waits until the task has ended (a fetch or start under
  // way finishes first). Not from a thread of the executor.
  ~ConfigPoller();
  ConfigPoller(const ConfigPoller&) = delete;
  ConfigPoller& operator=(const ConfigPoller&) = delete;

  void Begin();
  // Ends the waits and keeps the task from starting the driver; does not wait.
  void RequestStop();
  bool finished() const;

 private:
  struct Task;
  WorkPlace place_;
  std::shared_ptr<Task> t_;
  bool began_ = false;
};

}  // namespace tarvex::host
