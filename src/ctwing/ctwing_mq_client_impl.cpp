#include "ctwing/ctwing_mq_client_impl.hpp"

#include "common/backoff.hpp"
#include "ctwing/subscribed_models.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <spdlog/logger.h>

#include "common/encoding.hpp"
#include "host/exit_now.hpp"

namespace tarvex::ctwing {
namespace {

constexpr std::size_t kDefaultMaxInFlight = 4096;

}  // namespace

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

// ---- CtWingMqClientImpl -----------------------------------------------------

CtWingMqClientImpl::CtWingMqClientImpl(host::App& app, Cancel ctx, std::shared_ptr<pulsar::Client> client,
                                       std::string tenantId, std::vector<std::string> topics,
                                       std::shared_ptr<CtWingMsgListener> recMsgHandler,
                                       std::shared_ptr<InFlightLimit> limit, std::shared_ptr<UplinkRuntime> runtime,
                                       const MqClientDeps& deps)
    : app_(app),
      ctx_(std::move(ctx)),
      client_(std::move(client)),
      tenantId_(std::move(tenantId)),
      topics_(std::move(topics)),
      recMsgHandler_(std::move(recMsgHandler)),
      limit_(std::move(limit)),
      runtime_(std::move(runtime)),
      ackOnReceipt_(deps.ackOnReceipt),
      backoffInitial_(deps.subscribeBackoffInitial),
      backoffMax_(deps.subscribeBackoffMax),
      metrics_(deps.metrics) {
  if (deps.readiness) subscribed_ = ProcessSubscribedModels().Add(deps.model.empty() ? tenantId_ : deps.model);
}

CtWingMqClientImpl::~CtWingMqClientImpl() { Close(); }

void CtWingMqClientImpl::StartReceiveTask() {
  receiver_ = std::thread([this] {
    if (auto err = StartReceiveMsg()) {
      if (auto log = app_.GetLogger()) log->error("接收消息失败,tenantId:{},err:{}", tenantId_, err.message());
    }
  });
}

void CtWingMqClientImpl::Close() {
  std::lock_guard<std::mutex> lk(closeMu_);
  if (receiver_.joinable()) receiver_.join();
}

Error CtWingMqClientImpl::StartReceiveMsg() {
  auto log = app_.GetLogger();
  host::Drain* drain = app_.ShutdownDrain();

  // Receiving stops when the driver's signal is cancelled or the shutdown
  // drain begins; reports already taken run on to their outcome.
  Cancel intake = ctx_.Child();
  std::optional<CancelRegistration> onDrain;
  if (drain) onDrain.emplace(drain->Stopping(), [intake] { intake.cancel(); });

  // Brokers refuse or ignore lookups while bundles move or lookups are
  // throttled: a model stays subscribed-to-be until it is stopped.
  std::shared_ptr<pulsar::Consumer> consumer;
  for (unsigned attempt = 0;; ++attempt) {
    auto subscribed = client_->TrySubscribe(topics_, tenantId_, pulsar::SubscriptionType::Shared, intake);
    if (subscribed.consumer) {
      consumer = std::move(subscribed.consumer);
      break;
    }
    if (intake.cancelled()) return Error();
    if (log) log->error("接收消息失败,tenantId:{},err:{}", tenantId_, "订阅topic失败");
    // A refusal (token, permission, topic name) is asked again only at the
    // longest pause: it changes when the provider's side does, or on a reload.
    const unsigned step = subscribed.retryable ? attempt : 64;
    if (intake.wait_for(BackoffDelay(step, backoffInitial_, backoffMax_))) return Error();
  }

  // The consumer and the client close once the loop has ended and the last
  // report taken from them has reached its outcome.
  std::weak_ptr<UplinkRuntime> runtime = runtime_;
  auto subscription = std::make_shared<Subscription>(consumer, client_, [runtime](std::function<void()> close) {
    if (auto rt = runtime.lock()) {
      rt->CloseLater(std::move(close));
    } else {
      close();
    }
  });

  if (log) log->info("tenantId:{},接收消息开始......", tenantId_);
  if (subscribed_) subscribed_->store(true);
  if (metrics_) {
    metrics_->subscriptionsActive.Set(static_cast<int64_t>(topics_.size()));
    metrics_->pushConnected.Set(1);
  }
  while (!ctx_.cancelled() && !intake.cancelled()) {
    // A slot first: at the bound the next message stays at the push service.
    if (!limit_->Acquire(intake)) continue;
    host::Drain::Ticket ticket;
    if (drain) {
      ticket = drain->Enter();
      if (!ticket) {
        limit_->Release();
        break;
      }
    }
    auto msg = consumer->Receive(intake);
    if (!msg.ok()) {
      limit_->Release();
      if (log) log->error("接收消息失败,tenantId:{},err:{}", tenantId_, msg.error().message());
      continue;
    }
    if (ackOnReceipt_) {
      subscription->Acknowledge(msg->id);
      if (metrics_) metrics_->acknowledged.Inc();
    }
    if (metrics_ && msg->redelivery_count > 0) metrics_->redeliveries.Inc();
    auto report = std::make_shared<Report>(subscription, msg->id, ackOnReceipt_, limit_, std::move(ticket), metrics_);
    // Handled here up to the script call, which does not wait; everything
    // after it runs in the call's completion.
    recMsgHandler_->OnMessage(ctx_, app_, std::move(msg.value()), std::move(report));
  }
  if (log) log->info("退出接收消息,tenantId:{}", tenantId_);
  if (subscribed_) subscribed_->store(false);
  if (metrics_) {
    metrics_->subscriptionsActive.Set(0);
    metrics_->pushConnected.Set(0);
  }
  return Error();
}

// ---- construction -----------------------------------------------------------

Result<std::shared_ptr<CtWingMqClient>> NewCtwingMqClient(host::App& app, const Cancel& ctx,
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
  options.connect_timeout = std::chrono::seconds(30);
  options.operation_timeout = std::chrono::seconds(30);
  options.logger = app.GetLogger();
  options.broker_hostname_verification = deps.brokerHostnameVerification;
  options.on_resubscribed = [m = own.metrics] { m->pushReconnects.Inc(); };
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

  auto limit = deps.limit ? deps.limit : std::make_shared<InFlightLimit>(kDefaultMaxInFlight);
  auto runtime = deps.runtime ? deps.runtime : std::make_shared<UplinkRuntime>(*deps.io);
  UplinkDeps uplink = deps.uplink;
  uplink.model = own.model.empty() ? tenantId : own.model;
  uplink.metrics = own.metrics;
  // A weak reference: a retry waiting on the runtime must not keep it alive.
  std::weak_ptr<UplinkRuntime> weakRuntime = runtime;
  uplink.schedule = [weakRuntime](std::chrono::milliseconds delay, std::function<void()> fn) {
    if (auto rt = weakRuntime.lock()) rt->After(delay, std::move(fn));
  };
  auto listener = NewRecMsgHandler(settings.ParseHandle, std::move(uplink));

  auto c = std::make_shared<CtWingMqClientImpl>(app, ctx, std::move(client.value()), std::move(tenantId),
                                                std::move(topics), std::move(listener), std::move(limit),
                                                std::move(runtime), own);
  c->StartReceiveTask();
  return std::shared_ptr<CtWingMqClient>(std::move(c));
}

MqClientFactory RealMqClientFactory(const host::ConfigStore& config, ScriptClientSlot& slot, Registries& registries,
                                    boost::asio::io_context& io) {
  const int64_t max = config.GetInt("uplink.maxInFlight");
  auto shared = std::make_shared<MqClientDeps>();
  shared->io = &io;
  shared->limit = std::make_shared<InFlightLimit>(max > 0 ? static_cast<std::size_t>(max) : kDefaultMaxInFlight);
  shared->runtime = std::make_shared<UplinkRuntime>(io);
  shared->ackOnReceipt = config.GetString("uplink.acknowledge") == "received";
  shared->brokerHostnameVerification = config.GetString("tls.brokerHostnameVerification") != "off";
  if (!config.GetString("uplink.retrySeconds").empty()) {
    const int64_t retrySeconds = config.GetInt("uplink.retrySeconds");
    shared->uplink.retryFor = std::chrono::seconds(std::clamp<int64_t>(retrySeconds, 0, 7 * 86400));
  }
  shared->uplink.registries = &registries;
  shared->uplink.runScript = ScriptRunnerFrom(slot);
  return [&config, shared](host::App& app, const Cancel& ctx, const std::string& modelId,
                           const ModelDriverSettings& settings) -> Result<std::shared_ptr<CtWingMqClient>> {
    MqClientDeps deps = *shared;
    deps.model = modelId;
    deps.mqServer = config.GetString("ctwing.mqServer");
    deps.caFile = config.GetString("tls.caFile");
    return NewCtwingMqClient(app, ctx, settings, deps);
  };
}

}  // namespace tarvex::ctwing
