#include "ctwing/ctwing_mq_client_impl.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <spdlog/logger.h>

namespace tarvex::ctwing {
namespace {

constexpr std::size_t kDefaultMaxInFlight = 4096;

// One message being handled: its in-flight slot and its shutdown-drain ticket.
struct MessageSlot {
  MessageSlot(std::shared_ptr<InFlightLimit> l, host::Drain::Ticket t) : limit(std::move(l)), ticket(std::move(t)) {}
  ~MessageSlot() { limit->Release(); }
  MessageSlot(const MessageSlot&) = delete;
  MessageSlot& operator=(const MessageSlot&) = delete;

  std::shared_ptr<InFlightLimit> limit;
  host::Drain::Ticket ticket;
};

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

// ---- InFlightLimit ----------------------------------------------------------

InFlightLimit::InFlightLimit(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

bool InFlightLimit::Acquire(const Cancel& cancel) {
  std::unique_lock<std::mutex> lk(mu_);
  if (used_ < max_) {
    ++used_;
    return true;
  }
  lk.unlock();
  // Wakes the wait below when cancel fires (taking the lock so the wake-up
  // cannot fall between the test and the wait).
  CancelRegistration wake(cancel, [this] {
    std::lock_guard<std::mutex> g(mu_);
    freed_.notify_all();
  });
  lk.lock();
  freed_.wait(lk, [&] { return used_ < max_ || cancel.cancelled(); });
  if (used_ >= max_) return false;
  ++used_;
  return true;
}

void InFlightLimit::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  if (used_ > 0) --used_;
  freed_.notify_one();
}

std::size_t InFlightLimit::InUse() const {
  std::lock_guard<std::mutex> lk(mu_);
  return used_;
}

// ---- TaskPool ---------------------------------------------------------------

TaskPool::TaskPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // The last owner may let go inside one of the pool's own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  fn();
}

void TaskPool::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // release what the task held before taking the lock again
    lk.lock();
  }
}

// ---- CtWingMqClientImpl -----------------------------------------------------

CtWingMqClientImpl::CtWingMqClientImpl(host::App& app, Cancel ctx, std::shared_ptr<pulsar::Client> client,
                                       std::string tenantId, std::vector<std::string> topics,
                                       std::shared_ptr<CtWingMsgListener> recMsgHandler,
                                       std::shared_ptr<InFlightLimit> limit, std::shared_ptr<TaskPool> pool)
    : app_(app),
      ctx_(std::move(ctx)),
      client_(std::move(client)),
      tenantId_(std::move(tenantId)),
      topics_(std::move(topics)),
      recMsgHandler_(std::move(recMsgHandler)),
      limit_(std::move(limit)),
      pool_(std::move(pool)) {}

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
  // drain begins; handling of messages already taken runs on under ctx.
  Cancel intake = ctx_.Child();
  std::optional<CancelRegistration> onDrain;
  if (drain) onDrain.emplace(drain->Stopping(), [intake] { intake.cancel(); });

  auto consumer = client_->Subscribe(topics_, tenantId_, pulsar::SubscriptionType::Shared, intake);
  if (!consumer.ok()) return Error::Of("订阅topic失败");

  struct ExitStep {
    std::shared_ptr<pulsar::Consumer> consumer;
    std::shared_ptr<pulsar::Client> client;
    ~ExitStep() {
      consumer->Close();
      client->Close();
    }
  } exitStep{consumer.value(), client_};

  if (log) log->info("tenantId:{},接收消息开始......", tenantId_);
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
    auto slot = std::make_shared<MessageSlot>(limit_, std::move(ticket));

    auto msg = consumer.value()->Receive(intake);
    if (!msg.ok()) {
      if (log) log->error("接收消息失败,tenantId:{},err:{}", tenantId_, msg.error().message());
      continue;
    }
    // Acknowledged before handling: a message is handled at most once.
    consumer.value()->Acknowledge(msg->id);

    auto listener = recMsgHandler_;
    pool_->Post([listener, ctx = ctx_, &app = app_, m = std::move(msg.value()), slot = std::move(slot)]() mutable {
      listener->OnMessage(ctx, app, m, std::move(slot));
    });
  }
  if (log) log->info("退出接收消息,tenantId:{}", tenantId_);
  return Error();
}

// ---- construction -----------------------------------------------------------

Result<std::shared_ptr<CtWingMqClient>> NewCtwingMqClient(host::App& app, const Cancel& ctx,
                                                          const ModelDriverSettings& settings,
                                                          const MqClientDeps& deps) {
  std::string tenantId = TrimSpace(settings.TenantId);
  std::vector<std::string> topics = TopicNames(tenantId, settings.Topic);

  pulsar::ClientOptions options;
  options.service_url = ServerAddr(deps.mqServer);
  options.token = settings.Token;
  options.tls_ca_file = deps.caFile;
  options.connect_timeout = std::chrono::seconds(30);
  options.operation_timeout = std::chrono::seconds(30);
  options.logger = app.GetLogger();
  if (deps.adjust) deps.adjust(options);
  auto client = pulsar::Client::Create(std::move(options));
  if (!client.ok()) {
    std::fprintf(stderr, "Could not instantiate Pulsar client: %s\n", client.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  auto limit = deps.limit ? deps.limit : std::make_shared<InFlightLimit>(kDefaultMaxInFlight);
  auto pool = deps.pool ? deps.pool : std::make_shared<TaskPool>(2);
  UplinkDeps uplink = deps.uplink;
  // Work after a script answer goes to the pool; a weak reference so that a
  // listener kept alive by a pool task never owns the pool's threads.
  std::weak_ptr<TaskPool> weakPool = pool;
  uplink.post = [weakPool](std::function<void()> fn) {
    if (auto p = weakPool.lock()) {
      p->Post(std::move(fn));
    } else {
      fn();
    }
  };
  auto listener = NewRecMsgHandler(settings.ParseHandle, std::move(uplink));

  auto c = std::make_shared<CtWingMqClientImpl>(app, ctx, std::move(client.value()), std::move(tenantId),
                                                std::move(topics), std::move(listener), std::move(limit),
                                                std::move(pool));
  c->StartReceiveTask();
  return std::shared_ptr<CtWingMqClient>(std::move(c));
}

MqClientFactory RealMqClientFactory(const host::ConfigStore& config, ScriptClientSlot& slot, Registries& registries) {
  const int64_t max = config.GetInt("uplink.maxInFlight");
  auto shared = std::make_shared<MqClientDeps>();
  shared->limit = std::make_shared<InFlightLimit>(max > 0 ? static_cast<std::size_t>(max) : kDefaultMaxInFlight);
  shared->pool = std::make_shared<TaskPool>(std::max(2u, std::thread::hardware_concurrency()));
  shared->uplink.registries = &registries;
  shared->uplink.runScript = ScriptRunnerFrom(slot);
  return [&config, shared](host::App& app, const Cancel& ctx,
                           const ModelDriverSettings& settings) -> Result<std::shared_ptr<CtWingMqClient>> {
    MqClientDeps deps = *shared;
    deps.mqServer = config.GetString("ctwing.mqServer");
    deps.caFile = config.GetString("tls.caFile");
    return NewCtwingMqClient(app, ctx, settings, deps);
  };
}

}  // namespace tarvex::ctwing
