#pragma once
// Handling of one CTWing message received from the message-push service: the
// message type selects the handling; a data report runs the model's parse
// script and its answer becomes one point per device.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/backoff.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/end_gate.hpp"
#include "ctwing/device_outcomes.hpp"
#include "ctwing/model_backoff.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/uplink_report.hpp"
#include "ctwing/uplink_services.hpp"
#include "host/driver_services.hpp"
#include "host/publish/point_publisher.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

// Runs one script and calls done exactly once with its result bytes or an error.
using ScriptRunner = std::function<void(const Cancel& ctx, const scriptConfig& c, ScriptCallback done)>;

// The runner of the process-wide script client held in slot (asynchronous
// entry, so a report waiting for its script holds no thread).
ScriptRunner ScriptRunnerFrom(ScriptClientSlot& slot);

// One element of the parse script's answer.
struct parseHandlerResRaw {
  std::string Id;                                 // "id": the device's deviceCustomID
  std::map<std::string, nlohmann::json> Values;   // "values": tag id -> value (numbers as doubles)
  int64_t Time = 0;                               // "time": ms since the epoch, 0 = now
};

// Decodes the script's result bytes: a JSON array of records (null: an empty
// list). A field of the wrong type anywhere rejects the whole result.
Result<std::vector<parseHandlerResRaw>> DecodeParseResult(std::string_view bytes);

// The point in its record form with field names: {ID:.. Fields:[..] UnixTime:.. FieldTypes:..};
// a tag's scaling members are written as JSON, those it does not have left empty.
std::string FormatPoint(const host::Point& point);

// The points of a decoded script result against one device table, handed to
// onPoint in list order: one per element whose device is found and whose
// values match its tags. Every element that is skipped is logged with its
// reason (log may be null). The fields share the tags decoded at the
// configuration pass; a value whose tag has no valid form is left out and told
// to observer (may be null) as kTagNotDecodable.
void ForEachPoint(const DeviceTable& table, const std::vector<parseHandlerResRaw>& list, spdlog::logger* log,
                  int64_t nowMillis, host::FieldObserver* observer,
                  const std::function<void(host::Point&&)>& onPoint);

class CtWingMsgListener {
 public:
  virtual ~CtWingMsgListener() = default;
  // Handles one received message; no fault escapes. report (may be null) is
  // finished once the message's outcome is final.
  // The message is taken by value: the data path keeps its payload without a copy.
  virtual void OnMessage(const Cancel& ctx, const UplinkServices& services, pulsar::Message msg,
                         ReportPtr report = nullptr) = 0;
};

// Schedules fn after a delay (on a thread that must not be held up).
using RetryScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

struct UplinkDeps {
  // The device registries; required.
  Registries* registries = nullptr;
  // The script call; required.
  ScriptRunner runScript;
  // Where later attempts after a transient failure are scheduled; without one
  // every failure is final.
  RetryScheduler schedule;
  // How long after its first attempt a report is still retried, and the
  // back-off between attempts.
  std::chrono::milliseconds retryFor = std::chrono::seconds(300);
  BackoffSteps backoffSteps = kRetrySteps;
  // How often at most the retry summary line is written, and what it names.
  std::chrono::milliseconds summaryEvery = std::chrono::seconds(5);
  std::string model;
  // The model's metrics; none when null.
  std::shared_ptr<ModelMetrics> metrics;
  // Current time in ms since the epoch; the system clock when empty.
  std::function<int64_t()> nowMillis;
  // Where the fault guard prints; standard output when null.
  std::ostream* guardOut = nullptr;
  // Command responses, presence and device events, those of them switched on;
  // without it these messages are only logged.
  std::shared_ptr<DeviceOutcomes> outcomes;
  // The model's standing: told of each report's success and transient failures.
  std::shared_ptr<ModelBackoff> backoff;
  // The signal of the script calls (never cancelled by a reload) and the gate
  // that script completions and retries pass, both of the uplink runtime; a
  // root signal and no gate when absent.
  Cancel calls = Cancel::Root();
  std::shared_ptr<EndGate> live;
};

struct DataReport;

// The listener of one subscription: holds the model's parse script.
class recMsgHandler final : public CtWingMsgListener, public std::enable_shared_from_this<recMsgHandler> {
 public:
  recMsgHandler(std::string script, UplinkDeps deps);

  void OnMessage(const Cancel& ctx, const UplinkServices& services, pulsar::Message msg,
                 ReportPtr report = nullptr) override;

  // The data path of one data report, against the current device table: the
  // script, then one point per device, published without waiting. Transient
  // failures (script service unreachable or past its deadline, a refused
  // publish) are retried while the report holds its slot. Every failure is
  // logged here; done (may be empty) then receives the final error or nothing,
  // possibly on another thread, and report is finished after it.
  void recMsgData(const Cancel& ctx, host::Publisher& publisher, host::LoggerSource& logger, std::string topic,
                  std::string payload, std::function<void(Error)> done, ReportPtr report = nullptr);

  const std::string& script() const { return script_; }
  // Reports waiting for a later attempt right now.
  std::size_t Retrying() const { return retrying_.load(std::memory_order_relaxed); }

 private:
  friend struct DataReport;
  // Runs fn under the fault guard; false when it faulted.
  bool Guarded(const std::function<void()>& fn) noexcept;
  // Runs fn unless the uplink runtime has ended (the report is then left
  // unacknowledged: the push service delivers it again).
  template <class F>
  void Live(F&& fn) {
    if (!deps_.live) return fn();
    (void)deps_.live->Run(std::forward<F>(fn));
  }
  int64_t Now() const;

  void CallScript(const std::shared_ptr<DataReport>& r);
  void OnScriptResult(const std::shared_ptr<DataReport>& r, Result<std::string> result);
  void PublishPoint(const std::shared_ptr<DataReport>& r, const host::Point* point);
  void OnPublished(const std::shared_ptr<DataReport>& r, const host::Point* point, Error err);
  void PointDone(const std::shared_ptr<DataReport>& r);
  // The report's outcome is final.
  void End(const std::shared_ptr<DataReport>& r, Error err, ReportOutcome outcome);
  // Schedules attempt after a back-off, unless the report has run out of
  // time; the first failure of a report writes line, later ones are counted
  // for the summary.
  // park: the report's place goes back while it waits, and is taken again
  // before attempt runs.
  bool Retry(const std::shared_ptr<DataReport>& r, const std::string& line, std::function<void()> attempt,
             bool park = false);
  void Summarise(spdlog::logger* log);

  const std::string script_;
  UplinkDeps deps_;
  std::atomic<std::size_t> retrying_{0};
  std::atomic<uint64_t> retriesSinceSummary_{0};
  std::atomic<int64_t> lastSummaryMs_{0};
  // Counts the values the conversion leaves out (null without metrics).
  std::unique_ptr<host::FieldObserver> refusedValues_;
};

// Makes the listener of a subscription (shared by all its message tasks).
std::shared_ptr<recMsgHandler> NewRecMsgHandler(std::string script, UplinkDeps deps);

}  // namespace tarvex::ctwing
