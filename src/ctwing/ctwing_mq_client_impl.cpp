#include "ctwing/ctwing_mq_client_impl.hpp"

#include "common/metrics.hpp"

#include "ctwing/subscribed_models.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <spdlog/logger.h>

#include "common/encoding.hpp"
#include "ctwing/outcome_settings.hpp"
#include "host/lifecycle/exit_now.hpp"

namespace tarvex::ctwing {
std::string ServerAddr(const std::string& mqServer) {
  if (mqServer.rfind("pulsar://", 0) == 0 || mqServer.rfind("pulsar+ssl://", 0) == 0) return mqServer;
  return "pulsar+ssl://" + mqServer;
}

std::vector<std::string> TopicNames(const std::string& tenantId, const std::string& topic) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= topic.size()) {
    std::size_t end = topic.find(';', start);
    if (end == std::string::npos) end = topic.size();
    if (end > start) out.push_back("aep-msgpush/" + tenantId + "/" + topic.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---- intake -----------------------------------------------------------------

// What the consumer's callbacks work on. They run on the Pulsar client's
// strand, one at a time; Granted runs on whichever thread frees a place.
struct CtWingMqClientImpl::Intake : std::enable_shared_from_this<Intake> {
  explicit Intake(const UplinkServices& s) : services(s) {}

  const UplinkServices services;
  Cancel ctx = Cancel::Root();
  std::string tenantId;
  std::string model;  // the model's id, as readiness knows it
  std::shared_ptr<CtWingMsgListener> handler;
  std::shared_ptr<FairGate::Share> places;  // the model's share of the in-flight bound
  std::shared_ptr<ModelBackoff> backoff;    // may be null
  bool ackOnReceipt = false;
  std::shared_ptr<ModelMetrics> metrics;           // may be null
  std::shared_ptr<std::atomic<bool>> subscribed;   // may be null
  host::Drain* drain = nullptr;
  std::shared_ptr<spdlog::logger> log;             // may be null
  bool everReady = false;                          // strand only

  std::mutex mu;  // guards what the freeing thread touches too
  bool stopped = false;
  std::weak_ptr<Subscription> subscription;  // set by Arm, before the first message is taken
  bool armed = false;
  std::function<void()> resumeWhenArmed;
  std::size_t granted = 0;  // places handed to this intake and not yet used
  bool waiting = false;     // queued for a place at the limit

  // Whether the next message may be taken: only while the model is not
  // backing off (or its probe is due), and only into a place of its share.
  bool Admit(std::function<void()> resume) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopped) return false;
      if (!armed) {
        resumeWhenArmed = std::move(resume);
        return false;
      }
      if (granted > 0) {
        --granted;
        return true;
      }
      if (waiting) return false;
    }
    if (backoff && !backoff->Admit(resume)) return false;
    {
      std::lock_guard<std::mutex> lk(mu);
      waiting = true;
    }
    std::weak_ptr<Intake> weak = weak_from_this();
    FairGate::Share* share = places.get();  // alive while it calls back
    if (places->Acquire([weak, share, resume] {
          if (auto self = weak.lock()) {
            self->Granted(resume);
          } else {
            share->Release();
          }
        })) {
      std::lock_guard<std::mutex> lk(mu);
      waiting = false;
      return true;
    }
    if (backoff) backoff->SetWaitingForShare(true);
    return false;
  }

  void Granted(const std::function<void()>& resume) {
    bool keep;
    {
      std::lock_guard<std::mutex> lk(mu);
      waiting = false;
      keep = !stopped;
      if (keep) ++granted;
    }
    if (backoff) backoff->SetWaitingForShare(false);
    if (!keep) return places->Release();
    resume();
  }

  bool isStopped() {
    std::lock_guard<std::mutex> lk(mu);
    return stopped;
  }

  // The subscription the reports are acknowledged on; messages flow from now on.
  void Arm(const std::shared_ptr<Subscription>& s) {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lk(mu);
      subscription = s;
      armed = true;
      resume = std::move(resumeWhenArmed);
    }
    if (resume) resume();
  }

  void OnMessage(pulsar::Message msg) {
    auto sub = subscription.lock();
    host::Drain::Ticket ticket;
    if (drain) ticket = drain->Enter();
    if (!sub || (drain && !ticket)) {
      // Shutting down: the message stays unacknowledged and the push service
      // delivers it again once this consumer has closed.
      places->Release();
      return;
    }
    if (ackOnReceipt) {
      sub->Acknowledge(msg.id);
      if (metrics) metrics->acknowledged.Inc();
    }
    if (metrics && msg.redelivery_count > 0) metrics->redeliveries.Inc();
    auto report = std::make_shared<Report>(std::move(sub), msg.id, ackOnReceipt, places, std::move(ticket), metrics);
    // Handled here up to the script call, which does not wait; everything
    // after it runs in the call's completion.
    handler->OnMessage(ctx, services, std::move(msg), std::move(report));
  }

  void OnStatus(std::size_t ready, std::size_t topics) {
    if (isStopped()) return;
    const bool all = topics > 0 && ready == topics;
    if (subscribed) subscribed->store(all);
    if (metrics) {
      metrics->subscriptionsActive.Set(static_cast<int64_t>(ready));
      metrics->pushConnected.Set(all ? 1 : 0);
    }
    if (all && !everReady) {
      everReady = true;
      if (log) log->info("tenantId:{},接收消息开始......", tenantId);
    }
  }

  void OnAttemptFailed() {
    // Until the model was subscribed once; later losses are the Pulsar
    // client's to mend and log.
    if (!everReady && !isStopped() && log) log->error("接收消息失败,tenantId:{},err:{}", tenantId, "订阅topic失败");
  }

  // No further message is handed out (the consumer is paused): places given
  // to this intake go back.
  void Stopped() {
    std::size_t giveBack = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopped) return;
      stopped = true;
      giveBack = std::exchange(granted, 0);
    }
    for (std::size_t i = 0; i < giveBack; ++i) places->Release();
    if (everReady && log) {
      log->error("接收消息失败,tenantId:{},err:{}", tenantId, "receive cancelled");
      log->info("退出接收消息,tenantId:{}", tenantId);
    }
    if (subscribed) subscribed->store(false);
    // A client replaced by a reload leaves the model's gauges to its
    // successor, which may already be subscribed.
    if (metrics && (!subscribed || ProcessSubscribedModels().Newest(model, subscribed))) {
      metrics->subscriptionsActive.Set(0);
      metrics->pushConnected.Set(0);
    }
  }
};

// ---- CtWingMqClientImpl -----------------------------------------------------

CtWingMqClientImpl::CtWingMqClientImpl(const UplinkServices& services, Cancel ctx,
                                       std::shared_ptr<pulsar::Client> client, std::string tenantId,
                                       std::vector<std::string> topics,
                                       std::shared_ptr<CtWingMsgListener> recMsgHandler,
                                       std::shared_ptr<FairGate::Share> places,
                                       std::shared_ptr<ModelBackoff> backoff, std::shared_ptr<UplinkRuntime> runtime,
                                       const MqClientDeps& deps)
    : services_(services),
      ctx_(std::move(ctx)),
      client_(std::move(client)),
      tenantId_(std::move(tenantId)),
      topics_(std::move(topics)),
      recMsgHandler_(std::move(recMsgHandler)),
      places_(std::move(places)),
      backoff_(std::move(backoff)),
      runtime_(std::move(runtime)),
      ackOnReceipt_(deps.ackOnReceipt),
      model_(deps.model.empty() ? tenantId_ : deps.model),
      io_(deps.io),
      metrics_(deps.metrics) {
  if (deps.readiness) subscribed_ = ProcessSubscribedModels().Add(model_);
}

CtWingMqClientImpl::~CtWingMqClientImpl() {
  // No callback of the registrations runs once they are gone.
  onCancel_.reset();
  onDrain_.reset();
  Close();
}

Error CtWingMqClientImpl::StartReceiveMsg() {
  auto intake = std::make_shared<Intake>(services_);
  intake->ctx = ctx_;
  intake->tenantId = tenantId_;
  intake->model = model_;
  intake->handler = recMsgHandler_;
  intake->places = places_;
  intake->backoff = backoff_;
  intake->ackOnReceipt = ackOnReceipt_;
  intake->metrics = metrics_;
  intake->subscribed = subscribed_;
  intake->drain = services_.publisher.ShutdownDrain();
  intake->log = services_.logger.GetLogger();
  {
    std::lock_guard<std::mutex> lk(mu_);
    intake_ = intake;
  }

  pulsar::ConsumerListener listener;
  listener.on_message = [intake](pulsar::Message m) { intake->OnMessage(std::move(m)); };
  listener.admit = [intake](std::function<void()> resume) { return intake->Admit(std::move(resume)); };
  listener.on_status = [intake](std::size_t ready, std::size_t topics) { intake->OnStatus(ready, topics); };
  listener.on_attempt_failed = [intake](const Error&, bool) { intake->OnAttemptFailed(); };
  if (metrics_) listener.on_reconnect_attempt = [m = metrics_] { m->pushReconnects.Inc(); };
  auto consumer = client_->Listen(topics_, tenantId_, pulsar::SubscriptionType::Shared, std::move(listener));
  if (!consumer.ok()) return Error::Of("订阅topic失败");

  // The consumer and the client close once the intake has stopped and the
  // last report taken from them has reached its outcome.
  std::weak_ptr<UplinkRuntime> runtime = runtime_;
  auto subscription = std::make_shared<Subscription>(
      consumer.value(), client_,
      [runtime](std::shared_ptr<pulsar::Consumer> c, std::shared_ptr<pulsar::Client> cl) {
        if (auto rt = runtime.lock()) {
          rt->Close(std::move(c), std::move(cl));
        } else if (c) {
          c->CloseAsync([cl] {
            if (cl) cl->CloseAsync();
          });
        }
      });
  {
    std::lock_guard<std::mutex> lk(mu_);
    subscription_ = subscription;
  }
  intake->Arm(subscription);
  // Intake stops when the driver's signal is cancelled or the shutdown drain
  // begins; reports already taken run on to their outcome. Registered last: a
  // signal cancelled already stops it at once.
  onCancel_.emplace(ctx_, [this] { StopIntake(); });
  if (host::Drain* drain = services_.publisher.ShutdownDrain()) {
    onDrain_.emplace(drain->Stopping(), [this] { StopIntake(); });
  }
  return Error();
}

std::shared_future<void> CtWingMqClientImpl::StopIntake() {
  std::shared_ptr<Subscription> subscription;
  std::shared_future<void> stopping;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_.valid()) return stopping_;
    auto done = std::make_shared<std::promise<void>>();
    stopping_ = done->get_future().share();
    stopping = stopping_;
    subscription = std::move(subscription_);
    if (subscription) {
      subscription->consumer().Pause([intake = intake_, done] {
        intake->Stopped();
        done->set_value();
      });
    } else {
      if (intake_) intake_->Stopped();
      done->set_value();
    }
  }
  // Let go outside the guard: the last holder starts the close.
  subscription.reset();
  return stopping;
}

void CtWingMqClientImpl::Close() {
  auto stopped = StopIntake();
  // On the executor the pause would need this very thread; it goes on by itself.
  if (io_ && io_->get_executor().running_in_this_thread()) return;
  while (stopped.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!io_ || io_->stopped()) return;
  }
}

// ---- construction -----------------------------------------------------------

Result<std::shared_ptr<CtWingMqClient>> NewCtwingMqClient(const UplinkServices& services, const Cancel& ctx,
                                                          const ModelDriverSettings& settings,
                                                          const MqClientDeps& deps) {
  std::string tenantId = TrimUnicodeSpace(settings.TenantId);
  std::vector<std::string> topics = TopicNames(tenantId, settings.Topic);

  MqClientDeps own = deps;
  if (!own.metrics) own.metrics = std::make_shared<ModelMetrics>(ForModel(own.model.empty() ? tenantId : own.model));

  pulsar::ClientOptions options;
  options.service_url = ServerAddr(deps.mqServer);
  options.token = settings.Token;
  options.tls_ca_file = deps.caFile;
  options.tls_context = deps.tlsContext;
  options.connect_timeout = std::chrono::seconds(30);
  options.operation_timeout = std::chrono::seconds(30);
  options.logger = services.logger.GetLogger();
  options.broker_hostname_verification = deps.brokerHostnameVerification;
  options.backoff = deps.subscribeBackoff;
  options.refusal_pause = deps.refusalPause;
  if (deps.adjust) deps.adjust(options);
  if (!deps.io) {
    std::fprintf(stderr, "Could not instantiate Pulsar client: no executor to run on\n");
    host::ExitNow(1);
  }
  auto client = pulsar::Client::Create(*deps.io, std::move(options));
  if (!client.ok()) {
    std::fprintf(stderr, "Could not instantiate Pulsar client: %s\n", client.error().message().c_str());
    host::ExitNow(1);
  }

  auto limit = deps.limit ? deps.limit : std::make_shared<InFlightLimit>(kDefaultUplinkMaxInFlight);
  auto runtime = deps.runtime ? deps.runtime : std::make_shared<UplinkRuntime>(*deps.io);
  UplinkDeps uplink = deps.uplink;
  uplink.model = own.model.empty() ? tenantId : own.model;
  uplink.metrics = own.metrics;
  uplink.calls = runtime->Calls();
  uplink.live = runtime->Reports();
  // A weak reference: a retry waiting on the runtime must not keep it alive.
  std::weak_ptr<UplinkRuntime> weakRuntime = runtime;
  uplink.schedule = [weakRuntime](std::chrono::milliseconds delay, std::function<void()> fn) {
    if (auto rt = weakRuntime.lock()) rt->After(delay, std::move(fn));
  };
  // The model's share of the bound is one for every subscription of the
  // model (across a reload too), so that it counts what the model holds.
  auto places = limit->Join(uplink.model);
  ModelBackoff::Options bo;
  bo.model = uplink.model;
  bo.health = deps.health ? deps.health : std::make_shared<UplinkHealth>();
  bo.schedule = uplink.schedule;
  bo.log = services.logger.GetLogger();
  bo.backoffSteps = uplink.backoffSteps;
  bo.gauges = own.metrics->state;
  auto backoff = std::make_shared<ModelBackoff>(std::move(bo));
  if (deps.readiness) ProcessBackingOffModels().Add(backoff);
  uplink.backoff = backoff;
  auto listener = NewRecMsgHandler(settings.ParseHandle, std::move(uplink));

  auto c = std::make_shared<CtWingMqClientImpl>(services, ctx, std::move(client.value()), std::move(tenantId),
                                                std::move(topics), std::move(listener), std::move(places),
                                                std::move(backoff), std::move(runtime), own);
  if (auto err = c->StartReceiveMsg()) {
    if (auto log = services.logger.GetLogger()) {
      log->error("接收消息失败,tenantId:{},err:{}", c->tenantId(), err.message());
    }
  }
  return std::shared_ptr<CtWingMqClient>(std::move(c));
}

MqClientFactory RealMqClientFactory(const Settings& settings, ScriptClientSlot& slot, Registries& registries,
                                    boost::asio::io_context& io) {
  auto shared = std::make_shared<MqClientDeps>();
  shared->io = &io;
  shared->limit = std::make_shared<InFlightLimit>(settings.uplink.maxInFlight);
  metrics::Process()
      .AddGauge("tarvex_uplink_in_flight_limit", "The in-flight bound in force: most reports handled at once.")
      .Only()
      .Set(static_cast<double>(settings.uplink.maxInFlight));
  shared->runtime = std::make_shared<UplinkRuntime>(io);
  shared->health = std::make_shared<UplinkHealth>();
  shared->ackOnReceipt = settings.uplink.ackOnReceipt;
  shared->brokerHostnameVerification = settings.brokerHostnameVerification;
  shared->uplink.retryFor = settings.uplink.retryFor;
  shared->mqServer = settings.mqServer;
  shared->caFile = settings.caFile;
  shared->uplink.registries = &registries;
  shared->uplink.runScript = ScriptRunnerFrom(slot);
  // Run logs of command responses, presence and device events: one queue for
  // every model, made only when one of them is switched on; its pauses before
  // a publish is tried again are the uplink's timers.
  if (settings.outcomes.any()) {
    DeviceOutcomes::Options o;
    o.settings = settings.outcomes;
    o.retryFor = shared->uplink.retryFor;
    o.backoffSteps = shared->uplink.backoffSteps;
    std::weak_ptr<UplinkRuntime> weakRuntime = shared->runtime;
    o.schedule = [weakRuntime](std::chrono::milliseconds delay, std::function<void()> fn) {
      if (auto rt = weakRuntime.lock()) rt->After(delay, std::move(fn));
    };
    shared->uplink.outcomes = std::make_shared<DeviceOutcomes>(std::move(o));
  }
  // One TLS context for every model: the trusted roots are loaded once. One
  // that cannot be made is made again by each client, which then fails.
  if (auto tls = pulsar::MakeTlsContext(settings.caFile); tls.ok()) shared->tlsContext = *tls;
  return [shared](const UplinkServices& services, const Cancel& ctx, const std::string& modelId,
                  const ModelDriverSettings& model) -> Result<std::shared_ptr<CtWingMqClient>> {
    MqClientDeps deps = *shared;
    deps.model = modelId;
    return NewCtwingMqClient(services, ctx, model, deps);
  };
}

}  // namespace tarvex::ctwing
