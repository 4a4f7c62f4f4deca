#pragma once
// CTWing messages that become run logs and device events instead of points:
// "commandResponse" (a run log of the command it answers), and
// "deviceOnlineOfflineReport" and "eventReport" (device events). Each only when
// switched on.
//
// Publishing an event or a run log waits for the broker, and the messages
// arrive on the Pulsar client's strand, where nothing may wait: the work is
// handed to one thread of its own, which handles the messages in order of
// arrival (a command's responses publish their run logs in the order CTWing
// sent them). Each message holds its report (in-flight place and drain
// ticket) until its outcome is final, so the queue is bounded by the in-flight
// bound and a message is acknowledged only once its run log or event is out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/task_pool.hpp"
#include "ctwing/command_links.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/outcome_settings.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/uplink_report.hpp"
#include "host/contract.hpp"

namespace tarvex::ctwing {

enum class OutcomeKind { kCommandResponse, kPresence, kDeviceEvent };

// One message handed over, with what its handling needs.
struct OutcomeMessage {
  OutcomeKind kind = OutcomeKind::kCommandResponse;
  std::string payload;
  host::App* app = nullptr;
  Registries* registries = nullptr;       // the devices of presence and device events
  std::shared_ptr<ModelMetrics> metrics;  // may be null
  ReportPtr report;                       // may be null; finished once the outcome is final
};

// Calls publish until it succeeds, retryFor has passed since the first call,
// or stop is cancelled, pausing between calls on the back-off schedule; the
// last error, if any.
Error PublishRetrying(const std::function<Error()>& publish, std::chrono::milliseconds retryFor,
                      std::chrono::milliseconds backoffInitial, std::chrono::milliseconds backoffMax,
                      const Cancel& stop);

// Publishes a command's run log, retrying as PublishRetrying does, and counts
// it under the command's model (by status word, or as a failure with an error
// line; model may be empty); whether it was published.
bool PublishRunLog(host::App& app, const host::Log& runLog, const std::string& model,
                   std::chrono::milliseconds retryFor, std::chrono::milliseconds backoffInitial,
                   std::chrono::milliseconds backoffMax, const Cancel& stop);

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
    std::chrono::milliseconds backoffInitial = std::chrono::milliseconds(500);
    std::chrono::milliseconds backoffMax = std::chrono::seconds(30);
    // Current time in ms since the epoch, for messages without a time stamp.
    std::function<int64_t()> nowMillis;
  };

  explicit DeviceOutcomes(Options options);
  // Messages still queued are dropped (their reports end unacknowledged and
  // the push service delivers them again); a publish under way ends its retries.
  ~DeviceOutcomes();
  DeviceOutcomes(const DeviceOutcomes&) = delete;
  DeviceOutcomes& operator=(const DeviceOutcomes&) = delete;

  // The kind of a message type that is switched on here.
  std::optional<OutcomeKind> Wants(std::string_view messageType) const;
  // Queues the message and returns at once.
  void Post(OutcomeMessage m);
  // Waits until nothing is queued or being handled.
  void WaitIdle() { worker_.WaitIdle(); }

  const OutcomeSettings& settings() const { return options_.settings; }

 private:
  // The handling of one message on the worker; the outcome of its report.
  ReportOutcome Handle(const OutcomeMessage& m);
  ReportOutcome CommandResponse(const OutcomeMessage& m, const nlohmann::json& doc);
  ReportOutcome DeviceEvent(const OutcomeMessage& m, const nlohmann::json& doc);
  // The configured devices a message's "deviceId" (and "productId") names.
  std::vector<const RTU*> Devices(Registries& registries, const std::string& deviceId, const std::string& productId,
                                  std::shared_ptr<const DeviceTable>& hold);
  Error Publish(const std::function<Error()>& publish);
  int64_t Now() const;

  const Options options_;
  CommandLinks& links_;
  const Cancel stop_ = Cancel::Root();
  // CTWing device id -> devices, for the table it was built from (worker only).
  std::weak_ptr<const DeviceTable> indexed_;
  std::unordered_multimap<std::string_view, const RTU*> index_;
  // Declared last: destroyed first, while the rest is intact.
  TaskPool worker_{1};
};

}  // namespace tarvex::ctwing
