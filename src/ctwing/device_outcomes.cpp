/*
 * Turns command responses, presence reports and device events into run logs and events, one
 * message at a time on a one-thread pool. Post queues a message and starts Next unless a handling
 * is already active; Next has Plan build the message's publishes and Advance run them. A refused
 * publish hands its job to a timer and gives up the thread, while active_ stays set so that later
 * messages cannot overtake it. mu_ guards the queue, and gate_ is the timers' way back to the
 * object, closed first on destruction. A report is finished only when its job has gone through its
 * publishes.
 */
#include "ctwing/device_outcomes.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/logger.h>

#include "common/json.hpp"
#include "common/log_text.hpp"
#include "common/retry_until.hpp"
#include "common/wall_millis.hpp"

namespace tarvex::ctwing {

namespace {

// An id as CTWing writes it, a text or an integer (its versions differ); empty
// for anything else.
std::string IdText(const nlohmann::json& obj, const char* key) {
  // Texts and numbers meet in one form here: an eventType of 1 and one of "1" both give "1", which
  // is what DeviceEvent compares with.
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return std::string();
}

// A text member as it stands; any other value as its JSON text, absent or null as "".
std::string TextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Null counts as absent, so a run log carries an empty text instead of the word null.
  if (it == obj.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  return json::Encode(*it);
}

// The message's "timestamp" in ms, when it is an integer that fits.
std::optional<int64_t> Timestamp(const nlohmann::json& obj) {
  auto it = obj.find("timestamp");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  // A time stamp sent as text or with a fraction ends here, and the callers then use Now().
  return std::nullopt;
}

}  // namespace

namespace {

void RunLogPublished(const host::Log& runLog, const std::string& model) {
  if (!model.empty()) RunLogsPublished(model, runLog.status).Inc();
}

// The error line is written even when model is empty; only the count needs a model. Serial number
// and status pass through EscapeForLog because the status can be text taken from a message.
void RunLogFailed(host::LoggerSource& logger, const host::Log& runLog, const std::string& model, const Error& err) {
  if (!model.empty()) RunLogFailures(model).Inc();
  if (auto log = logger.GetLogger()) {
    log->error("发布指令运行日志失败,流水号:{},状态:{},err:{}", EscapeForLog(runLog.serial_no), EscapeForLog(runLog.status),
               EscapeForLog(err.message()));
  }
}

}  // namespace

// Blocks the calling thread through the pauses as well, unlike the queued path, where a timer does
// the waiting. Both paths end in the same two helpers, so they count and log alike.
bool PublishRunLog(host::DeviceLogs& logs, host::LoggerSource& logger, const host::Log& runLog,
                   const std::string& model, std::chrono::milliseconds retryFor, BackoffSteps steps,
                   const Cancel& stop) {
  Error err = RetryBlocking([&] { return logs.RunLog(runLog); }, retryFor, steps, stop);
  if (err) {
    RunLogFailed(logger, runLog, model, err);
    return false;
  }
  RunLogPublished(runLog, model);
  return true;
}

nlohmann::json PresenceEventData(const nlohmann::json& message) {
  static const char* const kEnvelope[] = {"messageType", "eventType", "timestamp", "deviceId",
                                          "tenantId",    "productId", "protocol"};
  nlohmann::json data = nlohmann::json::object();
  if (!message.is_object()) return data;
  for (auto it = message.begin(); it != message.end(); ++it) {
    bool envelope = false;
    // Names are compared exactly and at the top level only. For example
    // {"eventType":1,"deviceId":"d1","imei":"86"} gives {"imei":"86"}, while a "deviceId" inside a
    // nested object stays.
    for (const char* k : kEnvelope) envelope = envelope || it.key() == k;
    if (!envelope) data[it.key()] = it.value();
  }
  return data;
}

// Lives in a shared_ptr because it passes between the pool and a timer. next marks where to go on,
// so publishes that already went out are not repeated after a pause.
struct DeviceOutcomes::Job {
  Job(OutcomeMessage m, const Options& o) : message(std::move(m)), retry(o.retryFor, o.backoffSteps) {}

  OutcomeMessage message;
  std::vector<Publish> publishes;
  std::size_t next = 0;  // the publish under way
  RetryUntil retry;      // of that publish
  std::chrono::milliseconds pause{0};  // before its next attempt
  ReportOutcome outcome = ReportOutcome::kPublished;
};

DeviceOutcomes::DeviceOutcomes(Options options)
    : options_(std::move(options)), links_(options_.links ? *options_.links : ProcessCommandLinks()) {
  gate_->owner = this;
}

DeviceOutcomes::~DeviceOutcomes() {
  {
    // Taking the lock waits for a timer that is just posting to pool_. With owner null, a later
    // one returns without touching this object.
    std::lock_guard<std::mutex> lk(gate_->mu);
    gate_->owner = nullptr;
  }
  // Run looks at this before each publish and then leaves the report unfinished.
  stop_.cancel();
  // The pool (a member) then ends the attempt under way and drops what is queued.
}

// An empty result means either a type that is not routed here or one that is switched off. Post
// does not repeat this test, so it is for the caller to ask first.
std::optional<OutcomeKind> DeviceOutcomes::Wants(MessageType type) const {
  const MessageTypeRow* row = MessageTypeRowOf(type);
  if (!row || row->route != MessageRoute::kOutcome) return std::nullopt;
  const OutcomeSettings& s = options_.settings;
  bool on = false;
  switch (row->outcome) {
    case OutcomeKind::kCommandResponse: on = s.runLogs; break;
    case OutcomeKind::kPresence: on = s.presenceEvents; break;
    case OutcomeKind::kDeviceEvent: on = s.deviceEvents; break;
  }
  if (!on) return std::nullopt;
  return row->outcome;
}

void DeviceOutcomes::Post(OutcomeMessage m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(m));
    // Push and test share one lock with the emptiness test in Next: either the running handling
    // still sees this message, or active_ is already false and a new run is posted below. No
    // message is left behind without a run.
    if (active_) return;  // the handling under way takes it next
    active_ = true;
  }
  pool_.Post([this] { Next(); });
}

// Must not be called from a publish or anything else on the pool: active_ stays true until that
// very work has returned, so the wait would not end.
void DeviceOutcomes::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return !active_; });
}

void DeviceOutcomes::Next() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_.cancelled()) queue_.clear();  // left to the push service
      if (queue_.empty()) {
        active_ = false;
        idle_.notify_all();
        return;
      }
      job = std::make_shared<Job>(std::move(queue_.front()), options_);
      queue_.pop_front();
    }
    try {
      job->outcome = Plan(*job);
    } catch (const std::exception& e) {
      // A plan that failed halfway publishes nothing. With the list empty, Run goes straight to
      // finishing the report with kFault.
      job->publishes.clear();
      job->outcome = ReportOutcome::kFault;
      if (auto log = job->message.services.logger.GetLogger()) {
        log->error("处理天翼云消息失败,{},err:{}", EscapeForLog(job->message.payload), e.what());
      }
    }
    // Planning may have included building the device index; that time is not charged to the first
    // publish's retries.
    job->retry.Restart();
    if (!Advance(job)) return;  // the queue stays active until the job ends, so order holds
  }
}

bool DeviceOutcomes::Advance(const std::shared_ptr<Job>& job) {
  // Run also returns false when stopping. The second test tells that from a pause, so no timer is
  // set for a dropped job and Next goes on to clear the queue.
  if (Run(*job) || stop_.cancelled()) return true;
  // A refused publish: a timer hands the job back to the pool after the pause,
  // and the queue goes on once it has ended.
  struct Pending {
    std::shared_ptr<Gate> gate;
    std::shared_ptr<Job> job;
    // A timer dropped unrun (its runtime went away) drops the job with it,
    // and the queue goes on without it.
    ~Pending() {
      // The gate is gone once the timer has run, so the queue is resumed by the timer or by this
      // destructor, not by both.
      if (!gate) return;
      std::lock_guard<std::mutex> lk(gate->mu);
      if (DeviceOutcomes* self = gate->owner) self->pool_.Post([self] { self->Next(); });
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->gate = gate_;
  pending->job = job;
  // std::function needs a copyable callable. All copies share one Pending, so its destructor runs
  // once, after the last copy is gone.
  std::function<void()> again = [pending] {
    auto gate = std::move(pending->gate);
    // Held across the Post, so the destructor cannot get past its own lock and end the pool in
    // between.
    std::lock_guard<std::mutex> lk(gate->mu);
    DeviceOutcomes* self = gate->owner;
    if (!self) return;
    // The attempt runs on the pool, not here, since a publish may wait and the timer's thread must
    // not be held up.
    self->pool_.Post([self, job = std::move(pending->job)] {
      if (self->Advance(job)) self->Next();
    });
  };
  options_.schedule(job->pause, std::move(again));
  return false;
}

// Goes on at job.next, so after a pause the refused publish comes first. A publish that finally
// fails does not stop the rest: with three devices and the second failing, the first and third
// events still go out and the outcome is kPublishFailed.
bool DeviceOutcomes::Run(Job& job) {
  while (job.next < job.publishes.size()) {
    if (stop_.cancelled()) return false;
    Publish& p = job.publishes[job.next];
    Error err;
    try {
      err = p.call();
    } catch (const std::exception& e) {
      // An exception is treated as a refusal and gets the same retries.
      err = Error::Of(e.what());
    }
    if (err) {
      if (options_.schedule) {
        if (auto pause = job.retry.NextPause()) {
          job.pause = *pause;
          return false;  // tried again after the pause
        }
      }
      p.failed(err);
      job.outcome = ReportOutcome::kPublishFailed;
    } else {
      p.published();
    }
    ++job.next;
    // Each publish has its own retry time; a slow one does not shorten the next one's.
    job.retry.Restart();
  }
  if (job.message.report) job.message.report->Finish(job.outcome);
  // Let go here, so the report is not held until the last owner of the job is gone.
  job.message.report.reset();
  return true;
}

int64_t DeviceOutcomes::Now() const {
  if (options_.nowMillis) return options_.nowMillis();
  return WallMillis();
}

ReportOutcome DeviceOutcomes::Plan(Job& job) {
  const OutcomeMessage& m = job.message;
  auto doc = json::Parse(m.payload);
  // Valid JSON that is not an object, such as [1], is also reported as kNotJson.
  if (!doc.ok() || !doc->is_object()) {
    if (auto log = m.services.logger.GetLogger()) log->error("解析天翼云消息失败,{}", EscapeForLog(m.payload));
    return ReportOutcome::kNotJson;
  }
  if (m.kind == OutcomeKind::kCommandResponse) return CommandResponse(job, *doc);
  return DeviceEvent(job, *doc);
}

ReportOutcome DeviceOutcomes::CommandResponse(Job& job, const nlohmann::json& doc) {
  const OutcomeMessage& m = job.message;
  auto log = m.services.logger.GetLogger();
  const std::string taskId = IdText(doc, "taskId");
  std::optional<CommandLink> link;
  // Without a taskId there is nothing to look up, and the response counts as unmatched.
  if (!taskId.empty()) link = links_.Find(IdText(doc, "productId"), taskId);
  if (!link) {
    // A command of another client of the product, or one past its life.
    if (m.metrics) m.metrics->responsesUnmatched.Inc();
    if (log && log->should_log(spdlog::level::debug)) {
      log->debug("天翼云指令响应未匹配到指令,taskId:{}", EscapeForLog(taskId));
    }
    return ReportOutcome::kOtherMessageType;
  }
  static const nlohmann::json kNoResult = nlohmann::json::object();
  auto result = doc.find("result");
  // A missing or non-object result still makes a run log, with empty code and detail.
  const nlohmann::json& r = result != doc.end() && result->is_object() ? *result : kNoResult;
  auto runLog = std::make_shared<const host::Log>(
      host::Log{link->serialNo, TextOf(r, "resultCode"), Timestamp(doc).value_or(Now()), TextOf(r, "resultDetail")});
  host::DeviceLogs* logs = &m.services.deviceLogs;
  host::LoggerSource* logger = &m.services.logger;
  // Counted under the model that sent the command, as the link has it; the unmatched count above
  // goes to the message's own metrics.
  std::string model = link->model;
  job.publishes.push_back(
      Publish{[logs, runLog] { return logs->RunLog(*runLog); }, [runLog, model] { RunLogPublished(*runLog, model); },
              [logger, runLog, model](const Error& err) { RunLogFailed(*logger, *runLog, model, err); }});
  return ReportOutcome::kPublished;
}

ReportOutcome DeviceOutcomes::DeviceEvent(Job& job, const nlohmann::json& doc) {
  const OutcomeMessage& m = job.message;
  auto log = m.services.logger.GetLogger();
  const bool debug = log && log->should_log(spdlog::level::debug);
  const OutcomeSettings& s = options_.settings;

  std::string eventId;
  DeviceEventKind kind = DeviceEventKind::kEvent;
  nlohmann::json data;
  if (m.kind == OutcomeKind::kPresence) {
    const std::string type = IdText(doc, "eventType");
    if (type == "1") {
      eventId = s.onlineEventId;
      kind = DeviceEventKind::kOnline;
    } else if (type == "0") {
      eventId = s.offlineEventId;
      kind = DeviceEventKind::kOffline;
    } else {
      if (debug) log->debug("天翼云设备上下线类型未知,{}", EscapeForLog(m.payload));
      return ReportOutcome::kOtherMessageType;
    }
    data = PresenceEventData(doc);
  } else {
    const std::string type = IdText(doc, "eventType");
    if (type.empty()) {
      if (debug) log->debug("天翼云设备事件类型缺失,{}", EscapeForLog(m.payload));
      return ReportOutcome::kOtherMessageType;
    }
    // With a prefix of "evt_", an eventType of 3 becomes "evt_3".
    eventId = s.deviceEventPrefix + type;
    auto content = doc.find("eventContent");
    // Taken as it stands, object or not; without eventContent, data stays null.
    if (content != doc.end()) data = *content;
  }

  const std::string deviceId = IdText(doc, "deviceId");
  // Keeps the table alive while the loop below reads its records. The events copy the node id, so
  // the publishes no longer need it.
  std::shared_ptr<const DeviceTable> table;
  const auto devices = m.registries ? Devices(*m.registries, deviceId, IdText(doc, "productId"), table)
                                    : std::vector<const RTU*>{};
  if (devices.empty()) {
    if (debug) log->debug("未找到天翼云设备对应的资产,deviceId:{}", EscapeForLog(deviceId));
    return ReportOutcome::kNoDevice;
  }
  // Fixed once, so all devices of the message carry the same time and a retry does not change it.
  const int64_t time = Timestamp(doc).value_or(Now());
  host::Publisher* publisher = &m.services.publisher;
  host::LoggerSource* logger = &m.services.logger;
  std::shared_ptr<ModelMetrics> metrics = m.metrics;
  for (const RTU* rtu : devices) {
    auto event = std::make_shared<const host::Event>(host::Event{rtu->NodeId, eventId, time, data});
    job.publishes.push_back(Publish{
        [publisher, event] { return publisher->WriteEvent(*event); },
        [logger, event, metrics, kind] {
          // The enum's value is the index into deviceEvents, so the order of the two must agree.
          if (metrics) metrics->deviceEvents[static_cast<std::size_t>(kind)]->Inc();
          auto l = logger->GetLogger();
          if (l && l->should_log(spdlog::level::debug)) {
            l->debug("发布设备事件,资产ID:{},事件:{}", EscapeForLog(event->id), EscapeForLog(event->event_id));
          }
        },
        [logger, event, metrics](const Error& err) {
          if (metrics) metrics->deviceEventFailures.Inc();
          if (auto l = logger->GetLogger()) {
            l->error("发布设备事件失败,资产ID:{},事件:{},err:{}", EscapeForLog(event->id), EscapeForLog(event->event_id),
                     EscapeForLog(err.message()));
          }
        }});
  }
  return ReportOutcome::kPublished;
}

std::vector<const RTU*> DeviceOutcomes::Devices(Registries& registries, const std::string& deviceId,
                                                const std::string& productId,
                                                std::shared_ptr<const DeviceTable>& hold) {
  std::vector<const RTU*> out;
  if (deviceId.empty()) return out;
  hold = registries.Table();
  // The weak pointer does not keep an old table alive. Once that table is gone, index_ points at
  // dead records, but lock() then gives null, which differs from the current table, and the index
  // is rebuilt before it is read.
  if (indexed_.lock() != hold) {
    // Built once per table (a reload makes a new one), here rather than on the
    // strand: a large configuration takes a while. The keys point into the
    // table's records, which live as long as the table.
    index_.clear();
    index_.reserve(hold->RTUMap.Size());
    hold->RTUMap.ForEach([&](std::string_view, const std::shared_ptr<const RTU>& rtu) {
      if (rtu && !rtu->NodeDriverSettings.CtwingDeviceID.empty()) {
        index_.emplace(rtu->NodeDriverSettings.CtwingDeviceID, rtu.get());
      }
    });
    indexed_ = hold;
  }
  // A device id is unique within its product; the message names the product.
  const std::string product = productId.empty() ? std::string() : ProductKey(productId);
  auto [first, last] = index_.equal_range(deviceId);
  for (auto it = first; it != last; ++it) {
    const std::string& configured = it->second->ModelDriverSettings->ProductId;
    // A side that names no product matches any. For a message of product A and three devices
    // sharing the id, configured with A, nothing and B, the first two are returned.
    if (product.empty() || configured.empty() || ProductKey(configured) == product) out.push_back(it->second);
  }
  return out;
}

}  // namespace tarvex::ctwing
