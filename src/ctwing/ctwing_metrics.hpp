#pragma once
// The CTWing driver's metrics in the process registry (names and meaning in
// docs/OPERATIONS.md). Look a model's children up once, when its subscription
// client is made, and keep them: every call below is then one atomic add.
//
//   ModelMetrics m = ForModel(model_id);  // once per model (takes locks)
//   m.reports.Enter();                    // a report received
//   m.ReportEnded(ReportOutcome::kPublished);
//   m.ScriptCall(ScriptOutcome::kOk, seconds);
#include <array>
#include <cstddef>
#include <string>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "common/metrics.hpp"

namespace tarvex::ctwing {

// How a data report (any message taken from the push service) ended; the values
// of the outcome label are in this order.
enum class ReportOutcome : std::size_t {
  kPublished,                // its points were published (or it had none)
  kNotJson,                  // the message is not JSON
  kOtherMessageType,         // not a dataReport: nothing to publish
  kScriptError,              // the parse script failed (after retries, where they apply)
  kScriptResultUndecodable,  // the script's answer is not the expected list
  kNoDevice,                 // the reported device is not configured
  kPublishFailed,            // publishing its points failed
  kFault,                    // its handling faulted (the guard's lines on standard output)
};
inline constexpr std::array<const char*, 8> kReportOutcomes = {
    "published", "not_json", "other_message_type", "script_error", "script_result_undecodable", "no_device",
    "publish_failed", "fault"};

enum class ScriptOutcome : std::size_t { kOk, kError, kDeadlineExceeded, kUnavailable };
inline constexpr std::array<const char*, 4> kScriptOutcomes = {"ok", "error", "deadline_exceeded", "unavailable"};

// kRefused: the gateway answered, and its answer is not a success (AepRefusal).
enum class CommandOutcome : std::size_t { kSent, kScriptFailed, kAepFailed, kRefused };
inline constexpr std::array<const char*, 4> kCommandOutcomes = {"sent", "script_failed", "aep_failed", "refused"};

// A model's uplink: taking messages, backing off (its reports keep failing
// while others succeed), or waiting for a share of the in-flight bound.
enum class ModelState : std::size_t { kFlowing, kBackingOff, kWaiting };
inline constexpr std::array<const char*, 3> kModelStates = {"flowing", "backing_off", "waiting"};

// The device events made of CTWing messages, by the message they come from.
enum class DeviceEventKind : std::size_t { kOnline, kOffline, kEvent };
inline constexpr std::array<const char*, 3> kDeviceEventKinds = {"online", "offline", "event"};

// The status label of a run log: one fixed word per command state CTWing
// reports (its resultCode words and the AEP answer's texts), "other" for the
// rest; the run log itself carries the status as CTWing wrote it.
inline constexpr std::array<const char*, 8> kRunLogStatuses = {
    "saved", "sent", "delivered", "completed", "failed", "timeout", "cancelled", "other"};
const char* RunLogStatusWord(const std::string& status);

// One model's children.
struct ModelMetrics {
  metrics::Flow& reports;  // Enter on receipt, ReportEnded once the outcome is final
  metrics::Counter& acknowledged;
  metrics::Counter& retried;  // each retry of a transient failure
  metrics::Counter& pointsPublished;
  metrics::Counter& pointPublishFailures;
  metrics::Counter& valuesRefusedRange;
  metrics::Counter& valuesRefusedConversion;
  std::array<metrics::Counter*, kScriptOutcomes.size()> scriptCalls;
  metrics::Histogram& scriptSeconds;
  metrics::Gauge& pushConnected;        // connections to the push service up
  metrics::Gauge& subscriptionsActive;  // subscriptions (topics) active
  metrics::Counter& pushReconnects;
  metrics::Counter& redeliveries;  // messages the push service delivered again
  std::array<metrics::Counter*, kDeviceEventKinds.size()> deviceEvents;  // published, by kind
  metrics::Counter& deviceEventFailures;  // device events whose publish failed
  metrics::Counter& responsesUnmatched;   // command responses of no command this driver knows
  // The model's uplink state, one gauge per value of kModelStates (1 for the one in force).
  std::array<metrics::Gauge*, kModelStates.size()> state{};

  void ReportEnded(ReportOutcome o) noexcept { reports.End(static_cast<std::size_t>(o)); }
  void ScriptCall(ScriptOutcome o, double seconds) noexcept {
    scriptCalls[static_cast<std::size_t>(o)]->Inc();
    scriptSeconds.Observe(seconds);
  }
};

ModelMetrics ForModel(const std::string& model);

// A model's commands: Enter when a command task starts, End(CommandOutcome).
metrics::Flow& CommandFlow(const std::string& model);

// The reason label of a refused command: one fixed word per refusal code the
// driver answers with (the answers themselves are Chinese sentences or quote
// outside input), "other" for an answer without one.
inline constexpr std::array<const char*, 10> kRefusalReasons = {
    "unknown_device", "undecodable_command", "no_ops",        "no_command_name", "bad_command_name",
    "no_params",      "bad_params",          "no_param_value", "shutting_down",   "other"};
const char* RefusalReason(const Error& answer);

// Counts a command refused by the answer it gets, logs the answer in full (a
// warning naming the node) and returns it.
Error CountCommandRefused(spdlog::logger& log, const std::string& node, Error answer);

// Takes every series of the model off the page (its families with a model label),
// for a model a reload removed. Code still holding the model's children keeps
// valid memory; the model configured again later starts fresh series.
void ForgetModel(const std::string& model);

// A model's run logs: published, by status word, and those whose publish failed.
metrics::Counter& RunLogsPublished(const std::string& model, const std::string& status);
metrics::Counter& RunLogFailures(const std::string& model);

// Duration of the AEP create-command request, whole (signing included).
metrics::Histogram& AepRequestSeconds();

// Puts the driver's series of no model (refusals, AEP latency, command links)
// on the page at 0; the driver does at its construction.
void ShowDriverSeries();

}  // namespace tarvex::ctwing
