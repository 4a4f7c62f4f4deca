#pragma once
// CTWing messages that become run logs and device events instead of points:
// "commandResponse" (a run log of the command it answers), and
// "deviceOnlineOfflineReport" and "eventReport" (device events). Each only when
// switched on.
//
// The messages arrive on the Pulsar client's strand, where nothing may wait,
// and publishing an event or a run log waits for the broker. So each message
// joins one queue, handled one at a time in order of arrival (a command's
// responses publish their run logs in the order CTWing sent them); each
// publish attempt runs on a pool thread that exists only while there is work,
// and the pause before a refused publish is tried again is a timer on the
// process executor, holding no thread. Each message holds its report
// (in-flight place and drain ticket) until its outcome is final, so the queue
// is bounded by the in-flight bound and a message is acknowledged only once
// its run log or event is out.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backoff.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/task_pool.hpp"
#include "ctwing/command_links.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/message_type.hpp"
#include "ctwing/outcome_settings.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/uplink_report.hpp"
#include "ctwing/uplink_services.hpp"
#include "host/driver_services.hpp"

namespace tarvex::ctwing {

// One message handed over, with what its handling needs.
struct OutcomeMessage {
  OutcomeKind kind = OutcomeKind::kCommandResponse;
  std::string payload;
  UplinkServices services;
  Registries* registries = nullptr;       // the devices of presence and device events
  std::shared_ptr<ModelMetrics> metrics;  // may be null
  ReportPtr report;                       // may be null; finished once the outcome is final
};

// Publishes a command's run log, retrying as RetryBlocking does, and counts
// it under the command's model (by status word, or as a failure with an error
// line to logger; model may be empty); whether it was published.
bool PublishRunLog(host::DeviceLogs& logs, host::LoggerSource& logger, const host::Log& runLog,
                   const std::string& model, std::chrono::milliseconds retryFor, BackoffSteps steps,
                   const Cancel& stop);

// The data of a presence event: the message without the members the event
// itself carries or that only say where it came from ("messageType",
// "eventType", "timestamp", "deviceId", "tenantId", "productId", "protocol"),
// so what CTWing adds about the connection ("ipv4Address", "imei", "iccid",
// "accessFlag", ...) is kept.
nlohmann::json PresenceEventData(const nlohmann::json& message);

class DeviceOutcomes {
 public:
  struct Options {
    OutcomeSettings settings;
    // The command links the responses are matched against; the process's when null.
    CommandLinks* links = nullptr;
    // How long a refused publish is tried again, and the back-off between tries.
    std::chrono::milliseconds retryFor = std::chrono::seconds(300);
    BackoffSteps backoffSteps = kRetrySteps;
    // Runs fn once delay has passed, on a thread that must not be held up (the
    // executor's timers); without it a refused publish is not tried again.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
    // Current time in ms since the epoch, for messages without a time stamp.
    std::function<int64_t()> nowMillis;
  };

  explicit DeviceOutcomes(Options options);
  // Messages still queued or waiting to be tried again are dropped (their
  // reports end unacknowledged and the push service delivers them again); a
  // publish under way is waited for.
  ~DeviceOutcomes();
  DeviceOutcomes(const DeviceOutcomes&) = delete;
  DeviceOutcomes& operator=(const DeviceOutcomes&) = delete;

  // The kind of a message type that is switched on here.
  std::optional<OutcomeKind> Wants(MessageType type) const;
  std::optional<OutcomeKind> Wants(std::string_view messageType) const { return Wants(ParseMessageType(messageType)); }
  // Queues the message and returns at once.
  void Post(OutcomeMessage m);
  // Waits until nothing is queued, being handled or waiting to be tried again.
  void WaitIdle();

  const OutcomeSettings& settings() const { return options_.settings; }

 private:
  // One publish a message makes, with what follows its outcome.
  struct Publish {
    std::function<Error()> call;
    std::function<void()> published;
    std::function<void(const Error&)> failed;
  };
  // A message being handled: its publishes, one after the other.
  struct Job;
  // Lets a timer that fires after this object is gone do nothing.
  struct Gate {
    std::mutex mu;
    DeviceOutcomes* owner = nullptr;  // guarded by mu
  };

  // On the pool: handles the queued messages until the queue is empty or one
  // waits to be tried again.
  void Next();
  // On the pool: goes on with job's publishes; false when one waits to be
  // tried again (or the object is stopping), true once the job has ended.
  bool Run(Job& job);
  // On the pool: Run, and when a publish waits to be tried again, the timer
  // that hands the job back; true once the job has ended (or is dropped).
  bool Advance(const std::shared_ptr<Job>& job);
  // What a message makes (on the pool); its outcome when it makes no publish.
  ReportOutcome Plan(Job& job);
  ReportOutcome CommandResponse(Job& job, const nlohmann::json& doc);
  ReportOutcome DeviceEvent(Job& job, const nlohmann::json& doc);
  // The configured devices a message's "deviceId" (and "productId") names.
  std::vector<const RTU*> Devices(Registries& registries, const std::string& deviceId, const std::string& productId,
                                  std::shared_ptr<const DeviceTable>& hold);
  int64_t Now() const;

  const Options options_;
  CommandLinks& links_;
  const Cancel stop_ = Cancel::Root();
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<OutcomeMessage> queue_;  // guarded by mu_
  bool active_ = false;               // a message is being handled (or waits); guarded by mu_

  // CTWing device id -> devices, for the table it was built from (pool only).
  std::weak_ptr<const DeviceTable> indexed_;
  std::unordered_multimap<std::string_view, const RTU*> index_;
  // Declared last: destroyed first, while the rest is intact. One thread at
  // most, ended when idle: no thread waits for these rare messages.
  TaskPool pool_{1, std::chrono::seconds(10)};
};

}  // namespace tarvex::ctwing
