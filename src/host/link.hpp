#pragma once
// The driver-manager link: the link task that keeps a websocket to the driver
// manager up, the read loop that answers its requests one at a time through the
// Driver, and the Framework that runs link and polling task and shuts them down.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "host/config_poller.hpp"
#include "host/contract.hpp"
#include "host/ws_conn.hpp"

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
};

class Link {
 public:
  Link(app& a, Driver& driver, StartFlags& flags, LinkOptions opts = {});
  ~Link();  // Stop
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Begin();
  // Ends the link task: no further dial, the current connection is closed.
  // Does not wait; the destructor joins.
  void RequestStop();
  // Closes the current connection, if any (the stop step). No further dial
  // once the app is marked stopped.
  void Close();

  // Answers one request (the action table). Runs on the link task.
  ActionResult Dispatch(const std::string& action, const nlohmann::json& data);

 private:
  void Run();
  void Serve(Conn& conn);
  bool Ending() const;

  app& a_;
  Driver& driver_;
  StartFlags& flags_;
  LinkOptions opts_;
  Cancel stop_ = Cancel::Root();
  std::mutex conn_mu_;
  std::shared_ptr<Conn> conn_;  // the connection being served; guarded by conn_mu_
  std::thread thread_;
};

struct FrameworkOptions {
  LinkOptions link;
  PollOptions poll;
  std::optional<std::chrono::milliseconds> drain_limit;  // shutdown.drainSeconds when unset
};

// What app::Run runs between the signal registration and its return.
class Framework {
 public:
  Framework(app& a, Driver& driver, FrameworkOptions opts = {});
  ~Framework();  // stops and joins both tasks (orderly teardown for tests)
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Starts the link task, then the polling task.
  void Begin();
  // After a termination signal: stop taking work and let work in flight finish
  // (at most the drain limit), Stop of the driver, the stop step, Stop of every
  // handler, the closing debug entry. Does not wait for the link task.
  void Shutdown(const std::vector<Handler*>& handlers, const std::string& signal_name);

  StartFlags& flags() { return flags_; }

 private:
  app& a_;
  Driver& driver_;
  FrameworkOptions opts_;
  StartFlags flags_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<ConfigPoller> poller_;
};

// The stop step: stopped := true, close the link, close the brokers.
void StopStep(app& a, Link& link);

}  // namespace tarvex::host
