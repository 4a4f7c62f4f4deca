#pragma once
// The driver-manager link: a session on the process's executor that keeps a
// websocket to the driver manager up and answers its requests one at a time
// through the Driver (whose operations run on a task pool, never on the
// executor), and the Framework that runs link, polling task, signals and the
// service manager's notifications and shuts them down in order.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "common/task_pool.hpp"
#include "host/config/config_poller.hpp"
#include "host/contract.hpp"
#include "host/link/ws_conn.hpp"

namespace tarvex::host {

class app;

// The connection info: {"distributed","driverId","driverName","projectId","serviceId"}
// as JSON, its bytes hex-encoded in lower case.
std::string ConnInfoHex(const app& a);
// "ws://<host>:<port>/driver/ws?connInfo=<hex>&format=hex".
std::string DriverManagerUrl(const app& a);

// Commands from the driver manager, by the record rules. "command" is a
// generic value (numbers as doubles).
Result<Command> DecodeCommand(const nlohmann::json& data);
Result<BatchCommand> DecodeBatchCommand(const nlohmann::json& data);

// A request of the driver manager: {"requestId", "action", "data"}.
struct WsRequest {
  std::string request_id;
  std::string action;
  nlohmann::json data;
};
// Decodes one message by the record rules; not JSON, or not an object, fails.
// (null reads as an empty request.)
Result<WsRequest> DecodeWsRequest(const std::string& text);

struct ActionResult {
  int code = 200;
  nlohmann::json result;
};

struct LinkOptions {
  std::chrono::milliseconds retry_wait{10000};       // after dial failures 1..short_retries
  std::chrono::milliseconds retry_wait_long{60000};  // after every later one
  int short_retries = 5;
  WaitPolicy wait;                                    // identity when unset
  DialOptions dial;                                   // 45 s handshake limit
  std::shared_ptr<spdlog::logger> std_logger;         // StandardLogger() when unset
  ConfigFetch fetch;                                  // AppConfigFetch when unset
  // The executor the session runs on (it must run until the link is
  // destroyed): the app's when unset, else one of the link's own.
  boost::asio::io_context* io = nullptr;
  // Where the driver's operations run; a pool of the link's own when unset.
  TaskPool* pool = nullptr;
  // Runs on the session's strand after each successful dial.
  std::function<void()> on_connected;
};

// A start or reload as the driver manager asks for it, also for the other
// triggers of a reload: sets reloadFlag, fetches the configuration and calls
// Start or Reload of the driver, all under start_mu; counts the load under
// trigger. The answer the driver manager gets.
ActionResult LoadConfiguration(app& a, Driver& driver, StartFlags& flags, const ConfigFetch& fetch, bool start,
                               const std::string& trigger);

class Link {
 public:
  Link(app& a, Driver& driver, StartFlags& flags, LinkOptions opts = {});
  // RequestStop, then waits until the session has ended (a driver operation
  // under way finishes first). Not from a thread of the executor.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts dialing.
  void Begin();
  // Ends the session: no further dial, the current connection is closed.
  // Does not wait; the destructor does.
  void RequestStop();
  // Closes the current connection, if any (the stop step). No further dial
  // once the app is marked stopped.
  void Close();

  // Answers one request (the action table). Runs on the task pool.
  ActionResult Dispatch(const std::string& action, const nlohmann::json& data);

 private:
  struct Session;
  WorkPlace place_;
  std::shared_ptr<Session> s_;
  bool began_ = false;
};

struct FrameworkOptions {
  LinkOptions link;
  PollOptions poll;
  std::optional<std::chrono::milliseconds> drain_limit;  // 5 s when unset
  // Reports are acknowledged when taken: what a drain that runs out abandons is lost.
  bool acked_on_receipt = false;
  // The process's executor: the link, the polling task, the signals and the
  // notifications run on it. The app's when unset, else one of the
  // framework's own.
  boost::asio::io_context* io = nullptr;
};

class SystemdNotifier;

// What app::Run runs: the link and polling tasks, the signals, the service
// manager's notifications, and the shutdown after a termination signal.
class Framework {
 public:
  Framework(app& a, Driver& driver, FrameworkOptions opts = {});
  // Ends the link and polling tasks and waits for them (and for driver
  // operations they started), then for the task pool.
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Until SIGTERM or SIGINT: the link and polling tasks, a reload on each
  // SIGHUP; then Shutdown. Returns the exit status.
  int Run();

  // Starts the link task, then the polling task.
  void Begin();
  // After a termination signal: stop taking work and let work in flight finish
  // (at most the drain limit), Stop of the driver, the stop step, the closing
  // debug entry. Does not wait for the link task.
  void Shutdown(const std::string& signal_name);
  // What SIGHUP does: fetch the configuration and reload the driver as a
  // reload request does, on the task pool; one log line with the outcome. A
  // SIGHUP while one is still queued adds nothing; once the drain has begun it
  // is ignored.
  void ReloadOnSignal();

  StartFlags& flags() { return flags_; }

 private:
  app& a_;
  Driver& driver_;
  FrameworkOptions opts_;
  StartFlags flags_;
  std::unique_ptr<IoRuntime> own_io_;
  boost::asio::io_context& io_;
  // The driver's operations that the link, the polling task and SIGHUP ask
  // for: threads only while there is such work.
  TaskPool pool_;
  std::atomic<bool> reload_queued_{false};
  std::unique_ptr<SystemdNotifier> notifier_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<ConfigPoller> poller_;
};

// The stop step: stopped := true, close the link, close the brokers.
void StopStep(app& a, Link& link);

}  // namespace tarvex::host
