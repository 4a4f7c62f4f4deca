#include "pulsar/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <future>
#include <set>

#include "pulsar/consumer_internal.hpp"
#include "pulsar/message_parser.hpp"

namespace tarvex::pulsar {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
bool Failed(const Op<T>& op) {
  return std::holds_alternative<RequestError>(op);
}
template <class T>
const RequestError& ErrorOf(const Op<T>& op) {
  return std::get<RequestError>(op);
}

constexpr std::size_t kMaxUnconfirmedAcks = 100000;
constexpr auto kUnconfirmedAckLifetime = std::chrono::minutes(10);
constexpr std::size_t kAcksPerCommand = 1000;

}  // namespace

// ---------------------------------------------------------------- ClientImpl

ClientImpl::ClientImpl(asio::io_context& io, ClientOptions options)
    : io_(io),
      options_(std::move(options)),
      ssl_(asio::ssl::context::tls_client),
      ctx_(std::make_shared<ConnectionContext>(io)),
      closing_(std::make_unique<AsyncEvent>(ctx_->strand)),
      rng_(std::random_device{}()) {}

Error ClientImpl::Start() {
  auto svc = ParseServiceUrl(options_.service_url);
  if (!svc.ok()) return svc.error();
  service_ = *svc;
  if (options_.receiver_queue_size == 0) options_.receiver_queue_size = 1;
  if (options_.receiver_queue_bytes == 0) options_.receiver_queue_bytes = 1;
  if (options_.max_pending_chunked_messages == 0) options_.max_pending_chunked_messages = 1;
  ctx_->log = options_.logger ? options_.logger
                              : std::make_shared<spdlog::logger>("pulsar", std::make_shared<spdlog::sinks::null_sink_mt>());
  if (!service_.tls && !options_.token.empty()) {
    ctx_->log->warn("pulsar: the service URL {} is plain pulsar://: the token crosses the network unencrypted "
                    "(use pulsar+ssl://)",
                    service_.Url());
  }
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
  ssl_.set_default_verify_paths(ec);
  if (ec) return Error::Of("cannot load the system's trusted certificates: " + ec.message());
  if (!options_.tls_ca_file.empty()) {
    ssl_.load_verify_file(options_.tls_ca_file, ec);
    if (ec) return Error::Of("cannot load CA file " + options_.tls_ca_file + ": " + ec.message());
  }
  ssl_.set_verify_mode(asio::ssl::verify_peer);
  ctx_->ssl = &ssl_;
  ctx_->token = options_.token;
  ctx_->connect_timeout = options_.connect_timeout;
  ctx_->operation_timeout = options_.operation_timeout;
  ctx_->keepalive_interval = options_.keepalive_interval;
  started_ = true;
  return Error();
}

bool ClientImpl::Post(std::function<void()> f) {
  std::lock_guard lk(post_mu_);
  if (stopped_) return false;
  asio::post(ctx_->strand, std::move(f));
  return true;
}

void ClientImpl::Track(const std::shared_ptr<ConsumerCore>& core) {
  std::erase_if(cores_, [](const auto& w) { return w.expired(); });
  cores_.push_back(core);
}

Error ClientImpl::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lk(post_mu_);
      close_started_ = true;
      if (!started_) stopped_ = true;
    }
    if (!started_) return;
    auto self = shared_from_this();
    // Ends every consumer and connection; the coroutines they run see the
    // closing and end with them.
    ctx_->Spawn([self]() -> awaitable<void> {
      self->closing_->Set();
      auto cores = self->cores_;
      for (auto& w : cores) {
        if (auto core = w.lock()) co_await core->CloseOnIo();
      }
      auto pool = std::move(self->pool_);
      self->pool_.clear();
      for (auto& [key, conn] : pool) conn->Close("client closed");
    });
    // On a thread of the context the wait could hold the very thread the
    // close needs: the close then goes on by itself.
    if (!OnContextThread()) {
      while (!ctx_->tasks->WaitIdle(std::chrono::milliseconds(100))) {
        if (ContextStopped()) break;  // shut down under the client: nothing runs any more
      }
    }
    std::lock_guard lk(post_mu_);
    stopped_ = true;
  });
  return close_error_;
}

awaitable<Op<std::shared_ptr<Connection>>> ClientImpl::GetConnection(const BrokerAddress& logical,
                                                                     const BrokerAddress& physical) {
  auto self = shared_from_this();
  if (is_closing()) co_return RequestError{Error::Of("client is closed"), false};
  const std::string key = logical.Url() + "|" + physical.Url();
  auto it = pool_.find(key);
  if (it != pool_.end() && !it->second->closed()) {
    auto conn = it->second;
    if (conn->ready()) co_return conn;
    if (co_await conn->WaitOpen()) co_return conn;
    co_return RequestError{Error::Of(conn->close_reason().empty() ? "connection to " + conn->name() + " failed"
                                                                  : conn->close_reason()),
                           true};
  }
  // The service URL's host is always verified; brokers returned by lookups as configured.
  const bool is_service = physical == service_;
  auto conn = std::make_shared<Connection>(ctx_, logical, physical,
                                           is_service || options_.broker_hostname_verification, is_service);
  std::weak_ptr<ClientImpl> weak = self;
  conn->on_closed = [weak, key](Connection* c) {
    if (auto s = weak.lock()) {
      auto found = s->pool_.find(key);
      if (found != s->pool_.end() && found->second.get() == c) s->pool_.erase(found);
    }
  };
  pool_[key] = conn;
  auto err = co_await conn->Open();
  if (err) co_return *err;
  if (is_closing()) {
    conn->Close("client closed");
    co_return RequestError{Error::Of("client is closed"), false};
  }
  co_return conn;
}

awaitable<Op<uint32_t>> ClientImpl::PartitionCount(const std::string& topic) {
  auto self = shared_from_this();
  auto conn = co_await GetConnection(service_, service_);
  if (Failed(conn)) co_return ErrorOf(conn);
  proto::BaseCommand cmd;
  cmd.set_type(proto::BaseCommand::PARTITIONED_METADATA);
  const uint64_t rid = NextRequestId();
  cmd.mutable_partitionmetadata()->set_topic(topic);
  cmd.mutable_partitionmetadata()->set_request_id(rid);
  auto resp = co_await std::get<0>(conn)->Request(cmd, rid);
  if (Failed(resp)) co_return ErrorOf(resp);
  const auto& base = std::get<0>(resp);
  if (!base.has_partitionmetadataresponse()) co_return RequestError{Error::Of("malformed partition metadata answer"), true};
  const auto& r = base.partitionmetadataresponse();
  if (r.response() == proto::CommandPartitionedTopicMetadataResponse::Failed) {
    co_return RequestError{Error::Of("partition metadata of " + topic + " refused: " + ServerErrorName(r.error()) +
                                     (r.message().empty() ? "" : ": " + r.message())),
                           ServerErrorRetryable(r.error())};
  }
  co_return r.partitions();
}

awaitable<Op<LookupResult>> ClientImpl::Lookup(const std::string& topic) {
  auto self = shared_from_this();
  BrokerAddress at = service_;
  BrokerAddress via = service_;
  bool authoritative = false;
  for (int hop = 0; hop < 20; ++hop) {
    auto conn = co_await GetConnection(at, via);
    if (Failed(conn)) co_return ErrorOf(conn);
    proto::BaseCommand cmd;
    cmd.set_type(proto::BaseCommand::LOOKUP);
    const uint64_t rid = NextRequestId();
    cmd.mutable_lookuptopic()->set_topic(topic);
    cmd.mutable_lookuptopic()->set_request_id(rid);
    cmd.mutable_lookuptopic()->set_authoritative(authoritative);
    auto resp = co_await std::get<0>(conn)->Request(cmd, rid);
    if (Failed(resp)) co_return ErrorOf(resp);
    const auto& base = std::get<0>(resp);
    if (!base.has_lookuptopicresponse()) co_return RequestError{Error::Of("malformed lookup answer"), true};
    const auto& r = base.lookuptopicresponse();
    if (r.response() == proto::CommandLookupTopicResponse::Failed || !r.has_response()) {
      co_return RequestError{Error::Of("lookup of " + topic + " refused: " + ServerErrorName(r.error()) +
                                       (r.message().empty() ? "" : ": " + r.message())),
                             ServerErrorRetryable(r.error())};
    }
    const std::string& url = service_.tls ? r.brokerserviceurltls() : r.brokerserviceurl();
    auto addr = ParseServiceUrl(url);
    if (url.empty() || !addr.ok()) {
      co_return RequestError{Error::Of("lookup of " + topic + " gave no usable " + (service_.tls ? "TLS " : "") +
                                       "broker address \"" + url + "\""),
                             true};
    }
    BrokerAddress logical = *addr;
    logical.tls = service_.tls;
    const BrokerAddress physical = r.proxy_through_service_url() ? service_ : logical;
    if (r.response() == proto::CommandLookupTopicResponse::Connect) co_return LookupResult{logical, physical};
    // Redirect: ask again there, with the authority the answer carried.
    at = logical;
    via = physical;
    authoritative = r.authoritative();
  }
  co_return RequestError{Error::Of("lookup of " + topic + " redirected too many times"), true};
}

// ---------------------------------------------------------------- ConsumerCore

ConsumerCore::ConsumerCore(std::shared_ptr<ClientImpl> c, std::string sub, SubscriptionType t, Durability d)
    : client(std::move(c)), subscription(std::move(sub)), type(t), durability(d), closing(client->strand()) {
  // Until a message has been seen, assume the largest a broker passes by
  // default: the first FLOW then stays within the byte bound whatever comes.
  expected_bytes = std::max<std::size_t>(1, std::min<std::size_t>(client->options().receiver_queue_bytes, kMaxMessageSize));
}

std::shared_ptr<TopicConsumer> ConsumerCore::TopicAt(uint32_t index) const {
  std::lock_guard lk(mu_);
  return index < topics.size() ? topics[index] : nullptr;
}

std::vector<std::shared_ptr<TopicConsumer>> ConsumerCore::Topics() const {
  std::lock_guard lk(mu_);
  return topics;
}

void ConsumerCore::AddTopic(std::shared_ptr<TopicConsumer> tc) {
  std::lock_guard lk(mu_);
  topics.push_back(std::move(tc));
}

Result<Message> ConsumerCore::Receive(const Cancel& cancel) {
  // Registered before taking the lock: the callback runs at once when already cancelled.
  CancelRegistration reg(cancel, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty() || cancel.cancelled(); });
  if (closed_) return Error::Of("consumer is closed");
  if (queue_.empty()) return Error::Of("receive cancelled");
  QueuedMessage q = std::move(queue_.front());
  queue_.pop_front();
  const std::size_t before = queued_bytes_;
  queued_bytes_ -= q.message.payload.size();
  const bool drained_below = before >= client->options().receiver_queue_bytes &&
                             queued_bytes_ < client->options().receiver_queue_bytes;
  const uint32_t idx = q.message.id.topic_index;
  auto tc = idx < topics.size() ? topics[idx] : nullptr;
  auto all = drained_below ? topics : std::vector<std::shared_ptr<TopicConsumer>>();
  lk.unlock();
  if (tc) client->Post([tc] { tc->OnHandedOut(); });
  if (drained_below) {
    client->Post([all] {
      for (auto& t : all) t->MaybeFlow();
    });
  }
  return std::move(q.message);
}

void ConsumerCore::Push(QueuedMessage m) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queued_bytes_ += m.message.payload.size();
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
}

Error ConsumerCore::Acknowledge(const MessageId& id) {
  auto tc = TopicAt(id.topic_index);
  if (!tc) return Error::Of("message id does not belong to this consumer");
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::Of("consumer is closed");
  }
  if (!client->Post([tc, id] { tc->Acknowledge(id); })) return Error::Of("client is closed");
  return Error();
}

void ConsumerCore::MarkClosed() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  cv_.notify_all();
}

awaitable<void> ConsumerCore::CloseOnIo() {
  auto self = shared_from_this();
  closing.Set();
  AsyncEvent all_done(client->strand());
  auto remaining = std::make_shared<std::size_t>(topics.size());
  for (auto& tc : topics) {
    client->Spawn([tc, remaining, &all_done]() -> awaitable<void> {
      co_await tc->Close();
      if (--*remaining == 0) all_done.Set();
    });
  }
  if (!topics.empty()) co_await all_done.WaitFor(std::chrono::hours(24));
  MarkClosed();
}

awaitable<void> ConsumerCore::WatchPartitions() {
  auto self = shared_from_this();
  const auto interval = client->options().partitions_update_interval;
  for (;;) {
    if (co_await closing.WaitFor(interval)) co_return;
    for (auto& p : partitioned) {
      auto n = co_await client->PartitionCount(p.topic);
      if (closing.is_set() || client->is_closing()) co_return;
      if (Failed(n)) {
        // Brokers busy or unloading: the next round asks again.
        client->log().debug("pulsar: reading the partitions of {} again failed: {}", p.topic, ErrorOf(n).error.message());
        continue;
      }
      const uint32_t count = std::get<0>(n);
      if (count <= p.partitions) continue;
      client->log().info("pulsar: {} grew from {} to {} partitions; subscribing to the new ones", p.topic,
                         p.partitions, count);
      for (uint32_t i = p.partitions; i < count; ++i) {
        auto tc = std::make_shared<TopicConsumer>(client, weak_from_this(), PartitionTopic(p.topic, i),
                                                  static_cast<uint32_t>(topics.size()), per_topic_queue, true);
        AddTopic(tc);
        client->Spawn(tc->Run());
      }
      p.partitions = count;
    }
  }
}

Error ConsumerCore::Close() {
  if (close_started_.exchange(true)) return Error();
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto self = shared_from_this();
  if (!client->SpawnFromOutside([self, done]() -> awaitable<void> {
        co_await self->CloseOnIo();
        done->set_value();
      })) {
    // The client is closing, which closes this consumer too: wait for that
    // (Close returns at once where it must not wait).
    (void)client->Close();
    MarkClosed();
    return Error();
  }
  // A caller on the context's threads must not wait for work that may need its thread.
  if (!client->OnContextThread()) {
    // The client's own close also completes this one; never wait on a stopped context.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (client->stopped() || client->ContextStopped()) break;
    }
  }
  MarkClosed();
  return Error();
}

namespace {

MessageId MakeId(uint64_t ledger, uint64_t entry, int32_t partition, int32_t batch_index, int32_t batch_size,
                 uint32_t topic_index) {
  MessageId id;
  id.ledger_id = ledger;
  id.entry_id = entry;
  id.partition = partition;
  id.batch_index = batch_index;
  id.batch_size = batch_size;
  id.topic_index = topic_index;
  return id;
}

// What one message of this consumer is expected to take in the queue: the
// first sample replaces the start-up guess, later ones move it gradually.
void NoteMessageSize(ConsumerCore& core, std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (!core.sized) {
    core.expected_bytes = bytes;
    core.sized = true;
  } else {
    core.expected_bytes = (core.expected_bytes * 7 + bytes) / 8 + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------- TopicConsumer

TopicConsumer::TopicConsumer(std::shared_ptr<ClientImpl> client, std::weak_ptr<ConsumerCore> core, std::string topic,
                             uint32_t index, uint32_t queue_size, bool earliest)
    : client_(std::move(client)),
      core_(std::move(core)),
      topic_(std::move(topic)),
      index_(index),
      queue_size_(std::max<uint32_t>(1, queue_size)),
      earliest_(earliest),
      consumer_id_(client_->NextConsumerId()),
      closed_(client_->strand()) {}

awaitable<std::optional<RequestError>> TopicConsumer::SubscribeOnce() {
  auto self = shared_from_this();
  auto core = core_.lock();
  if (!core || state_ == State::Closed) co_return RequestError{Error::Of("consumer is closed"), false};
  state_ = State::Subscribing;
  auto fail = [&](RequestError e) -> std::optional<RequestError> {
    if (state_ != State::Closed) state_ = State::Idle;
    return e;
  };
  auto lookup = co_await client_->Lookup(topic_);
  if (Failed(lookup)) co_return fail(ErrorOf(lookup));
  if (state_ == State::Closed) co_return RequestError{Error::Of("consumer is closed"), false};
  auto got = co_await client_->GetConnection(std::get<0>(lookup).logical, std::get<0>(lookup).physical);
  if (Failed(got)) co_return fail(ErrorOf(got));
  if (state_ == State::Closed) co_return RequestError{Error::Of("consumer is closed"), false};
  auto conn = std::get<0>(got);

  proto::BaseCommand cmd;
  cmd.set_type(proto::BaseCommand::SUBSCRIBE);
  const uint64_t rid = client_->NextRequestId();
  auto* s = cmd.mutable_subscribe();
  s->set_topic(topic_);
  s->set_subscription(core->subscription);
  s->set_subtype(core->type == SubscriptionType::Exclusive ? proto::CommandSubscribe::Exclusive
                                                          : proto::CommandSubscribe::Shared);
  s->set_consumer_id(consumer_id_);
  s->set_request_id(rid);
  s->set_initialposition(earliest_ ? proto::CommandSubscribe::Earliest : proto::CommandSubscribe::Latest);
  s->set_durable(core->durability == Durability::Durable);
  conn->AddConsumer(consumer_id_, weak_from_this());
  auto resp = co_await conn->Request(cmd, rid);
  auto close_at_broker = [&] {
    // The broker may have made (or may still make) this consumer: closing it
    // there keeps a retry from leaving two consumers on one topic.
    conn->RemoveConsumer(consumer_id_);
    if (!conn->ready()) return;
    proto::BaseCommand close;
    close.set_type(proto::BaseCommand::CLOSE_CONSUMER);
    close.mutable_close_consumer()->set_consumer_id(consumer_id_);
    close.mutable_close_consumer()->set_request_id(client_->NextRequestId());
    conn->SendCommand(close);
  };
  if (Failed(resp)) {
    if (ErrorOf(resp).unanswered) {
      close_at_broker();
    } else {
      conn->RemoveConsumer(consumer_id_);
    }
    co_return fail(RequestError{Error::Of("subscribe to " + topic_ + " failed: " + ErrorOf(resp).error.message()),
                                ErrorOf(resp).retryable});
  }
  if (state_ == State::Closed || !conn->ready() || !conn->HasConsumer(consumer_id_)) {
    if (state_ == State::Closed) close_at_broker();
    co_return fail(RequestError{Error::Of("subscription to " + topic_ + " lost while subscribing"), true});
  }
  conn_ = conn;
  state_ = State::Ready;
  ++session_;
  session_end_ = std::make_unique<AsyncEvent>(client_->strand());
  handed_out_ = 0;
  SetOutstanding(0);
  // Acknowledgements whose receipt never came are sent again: the broker
  // otherwise redelivers those messages.
  ack_queue_.clear();
  std::vector<EntryKey> resend;
  resend.reserve(unconfirmed_.size());
  for (const auto& [k, t] : unconfirmed_) resend.push_back(k);
  SendAcks(resend);
  // Permits: the queue's share for this topic, less what of it is still queued,
  // granted like any refill (so within the byte bound).
  handed_out_ = queue_size_ - std::min(queue_size_, queued_count_);
  MaybeFlow();
  co_return std::nullopt;
}

awaitable<void> TopicConsumer::Run() {
  auto self = shared_from_this();
  Backoff backoff(client_->options().backoff_initial, client_->options().backoff_max);
  for (;;) {
    while (state_ == State::Ready) co_await session_end_->WaitFor(std::chrono::hours(24));
    if (state_ == State::Closed) co_return;
    for (;;) {
      const auto delay = backoff.Next(client_->rng());
      if (co_await closed_.WaitFor(delay)) co_return;
      auto err = co_await SubscribeOnce();
      if (state_ == State::Closed) co_return;
      if (!err) {
        backoff.Reset();
        client_->log().info("pulsar: subscribed to {}", topic_);
        if (client_->options().on_resubscribed) client_->options().on_resubscribed();
        break;
      }
      client_->log().warn("pulsar: subscribing to {} failed, retrying: {}", topic_, err->error.message());
    }
  }
}

awaitable<void> TopicConsumer::Close() {
  auto self = shared_from_this();
  if (state_ == State::Closed) co_return;
  const bool was_ready = state_ == State::Ready && conn_;
  if (was_ready && !ack_queue_.empty()) {
    SendAcks(ack_queue_);
    ack_queue_.clear();
  }
  state_ = State::Closed;
  closed_.Set();
  if (session_end_) session_end_->Set();
  SetOutstanding(0);
  if (was_ready) {
    auto conn = std::move(conn_);
    conn_.reset();
    proto::BaseCommand cmd;
    cmd.set_type(proto::BaseCommand::CLOSE_CONSUMER);
    const uint64_t rid = client_->NextRequestId();
    cmd.mutable_close_consumer()->set_consumer_id(consumer_id_);
    cmd.mutable_close_consumer()->set_request_id(rid);
    auto resp = co_await conn->Request(cmd, rid);
    if (Failed(resp)) client_->log().debug("pulsar: closing consumer of {}: {}", topic_, ErrorOf(resp).error.message());
    conn->RemoveConsumer(consumer_id_);
  }
}

void TopicConsumer::EndSession(const std::string& why) {
  if (state_ != State::Ready) return;
  client_->log().warn("pulsar: consumer of {} interrupted: {}", topic_, why);
  state_ = State::Reconnecting;
  if (conn_) conn_->RemoveConsumer(consumer_id_);
  conn_.reset();
  ack_requests_.clear();
  ack_request_keys_ = 0;
  SetOutstanding(0);
  // The broker gives back whatever this consumer held unacknowledged, chunks
  // included: they come again, so nothing half put together is kept.
  chunked_.clear();
  chunked_bytes_ = 0;
  orphan_chunks_.clear();
  if (session_end_) session_end_->Set();
}

void TopicConsumer::OnBrokerClose() { EndSession("closed by the broker"); }

void TopicConsumer::OnConnectionClosed() {
  EndSession(conn_ ? conn_->close_reason() : std::string("connection closed"));
}

void TopicConsumer::SetOutstanding(uint64_t permits) {
  if (auto core = core_.lock()) {
    core->outstanding_permits -= std::min(core->outstanding_permits, outstanding_);
    core->outstanding_permits += permits;
  }
  outstanding_ = permits;
}

void TopicConsumer::SendFlow(uint32_t permits) {
  if (!conn_ || permits == 0) return;
  SetOutstanding(outstanding_ + permits);
  proto::BaseCommand cmd;
  cmd.set_type(proto::BaseCommand::FLOW);
  cmd.mutable_flow()->set_consumer_id(consumer_id_);
  cmd.mutable_flow()->set_messagepermits(permits);
  conn_->SendCommand(cmd);
}

void TopicConsumer::MaybeFlow() {
  if (state_ != State::Ready || handed_out_ == 0) return;
  // Nothing granted and nothing queued: the broker cannot send until we ask.
  const bool idle = outstanding_ == 0 && queued_count_ == 0;
  const uint32_t threshold = std::max<uint32_t>(1, queue_size_ / 2);
  if (handed_out_ < threshold && !idle) return;
  uint64_t grant = handed_out_;
  // Bound the queue by bytes too: grant no more than what, at the expected
  // (uncompressed) size, fits beside what is queued and what the brokers may
  // still send to any topic of this consumer. At least one message is always
  // allowed, so large messages slow us, never stall.
  if (auto core = core_.lock()) {
    const std::size_t limit = client_->options().receiver_queue_bytes;
    const std::size_t per = std::max<std::size_t>(1, core->expected_bytes);
    const std::size_t committed = core->queued_bytes() + core->outstanding_permits * per;
    const uint64_t room = committed < limit ? (limit - committed) / per : 0;
    grant = std::min(grant, room);
    if (grant == 0 && idle) grant = 1;
  }
  if (grant == 0) return;
  SendFlow(static_cast<uint32_t>(grant));
  handed_out_ -= static_cast<uint32_t>(grant);
}

void TopicConsumer::OnHandedOut() {
  if (queued_count_ > 0) --queued_count_;
  ++handed_out_;
  MaybeFlow();
}

void TopicConsumer::AckEntries(const std::vector<EntryKey>& keys,
                               std::optional<proto::CommandAck::ValidationError> why) {
  if (!why) {
    for (const auto& k : keys) QueueAck(k);
    return;
  }
  if (!conn_ || keys.empty()) return;
  proto::BaseCommand cmd;
  cmd.set_type(proto::BaseCommand::ACK);
  auto* a = cmd.mutable_ack();
  a->set_consumer_id(consumer_id_);
  a->set_ack_type(proto::CommandAck::Individual);
  for (const auto& k : keys) {
    auto* m = a->add_message_id();
    m->set_ledgerid(k.ledger);
    m->set_entryid(k.entry);
  }
  a->set_validation_error(*why);
  conn_->SendCommand(cmd);
}

void TopicConsumer::Redeliver(const std::vector<EntryKey>& keys) {
  if (!conn_ || keys.empty()) return;
  proto::BaseCommand cmd;
  cmd.set_type(proto::BaseCommand::REDELIVER_UNACKNOWLEDGED_MESSAGES);
  auto* r = cmd.mutable_redeliverunacknowledgedmessages();
  r->set_consumer_id(consumer_id_);
  for (const auto& k : keys) {
    auto* m = r->add_message_ids();
    m->set_ledgerid(k.ledger);
    m->set_entryid(k.entry);
  }
  conn_->SendCommand(cmd);
}

void TopicConsumer::DiscardEntry(const proto::MessageIdData& id, proto::CommandAck::ValidationError why,
                                 uint32_t permits) {
  AckEntries({EntryKey{id.ledgerid(), id.entryid()}}, why);
  // Exactly what the broker charged comes back, or the partition would stall.
  handed_out_ += permits;
  MaybeFlow();
}

void TopicConsumer::OnOversizedMessage(const proto::CommandMessage& msg, uint32_t charged) {
  if (state_ != State::Ready) return;
  SetOutstanding(outstanding_ - std::min<uint64_t>(outstanding_, charged));
  DiscardEntry(msg.message_id(), proto::CommandAck::UncompressedSizeCorruption, charged);
}

void TopicConsumer::Enqueue(ConsumerCore& core, QueuedMessage q) {
  ++queued_count_;
  core.Push(std::move(q));
}

void TopicConsumer::OnMessageFrame(const Frame& frame) {
  if (state_ != State::Ready) return;
  auto core = core_.lock();
  if (!core) return;
  const auto& msg = frame.command.message();
  const auto& id = msg.message_id();
  const auto* ack_set = msg.ack_set_size() ? &msg.ack_set() : nullptr;
  if (!frame.checksum_ok) {
    client_->log().error("pulsar: discarding message {}:{} of {}: checksum mismatch", id.ledgerid(), id.entryid(),
                         topic_);
    const uint32_t charged = ChargedPermits(frame.metadata, ack_set);
    SetOutstanding(outstanding_ - std::min<uint64_t>(outstanding_, charged));
    DiscardEntry(id, proto::CommandAck::ChecksumMismatch, charged);
    return;
  }
  const uint32_t max_size = conn_ ? conn_->max_message_size() : kMaxMessageSize;
  ParsedEntry parsed = ParseEntry(frame.metadata, frame.payload, ack_set, max_size);
  const uint32_t used = parsed.charged;
  SetOutstanding(outstanding_ - std::min<uint64_t>(outstanding_, used));
  if (parsed.error) {
    client_->log().error("pulsar: discarding message {}:{} of {}: {}", id.ledgerid(), id.entryid(), topic_,
                         parsed.error.message());
    DiscardEntry(id, parsed.validation, used);
    return;
  }
  const EntryKey ek{id.ledgerid(), id.entryid()};
  if (unconfirmed_.count(ek)) {
    // Acknowledged here already; the acknowledgement was lost on the way.
    handed_out_ += used;
    QueueAck(ek);
    MaybeFlow();
    return;
  }
  if (parsed.chunk) {
    OnChunk(msg, frame, parsed, *core);
    return;
  }
  std::size_t bytes = 0;
  for (const auto& m : parsed.messages) bytes += m.payload.size();
  if (!parsed.messages.empty()) NoteMessageSize(*core, bytes / parsed.messages.size());

  BatchState* batch = nullptr;
  if (parsed.is_batch) {
    auto [it, fresh] = batches_.try_emplace(ek);
    batch = &it->second;
    if (fresh) {
      batch->acked.assign(static_cast<std::size_t>(parsed.batch_size), true);
      for (const auto& m : parsed.messages) {
        if (m.batch_index >= 0 && static_cast<std::size_t>(m.batch_index) < batch->acked.size()) {
          batch->acked[static_cast<std::size_t>(m.batch_index)] = false;
          ++batch->remaining;
        }
      }
    }
    if (batch->remaining <= 0) {
      batches_.erase(it);
      handed_out_ += used;
      QueueAck(ek);
      MaybeFlow();
      return;
    }
  }
  // Charged but not handed out: compacted-out messages of a batch.
  const uint32_t skipped_in_batch =
      used - std::min<uint32_t>(used, static_cast<uint32_t>(parsed.messages.size()));
  handed_out_ += skipped_in_batch;
  for (auto& m : parsed.messages) {
    const MsgKey key{ek.ledger, ek.entry, parsed.is_batch ? m.batch_index : -1};
    const bool already_acked = batch && (static_cast<std::size_t>(m.batch_index) >= batch->acked.size() ||
                                         batch->acked[static_cast<std::size_t>(m.batch_index)]);
    if (already_acked || in_flight_.count(key)) {
      ++handed_out_;  // a redelivery of something the caller has or had: not again
      continue;
    }
    in_flight_.insert(key);
    QueuedMessage q;
    q.message.topic = topic_;
    q.message.payload = std::move(m.payload);
    q.message.properties = std::move(m.properties);
    q.message.redelivery_count = msg.redelivery_count();
    q.message.id = MakeId(ek.ledger, ek.entry, id.partition(), key.batch_index,
                          parsed.is_batch ? parsed.batch_size : 0, index_);
    Enqueue(*core, std::move(q));
  }
  MaybeFlow();
}

namespace {
// An incomplete chunked message whose chunks came back this often without the
// rest is given up: its producer most likely stopped midway.
constexpr uint32_t kChunkRedeliveriesBeforeDrop = 5;
constexpr std::size_t kMaxOrphanChunks = 10000;
}  // namespace

void TopicConsumer::OnChunk(const proto::CommandMessage& msg, const Frame& frame, ParsedEntry& parsed,
                            ConsumerCore& core) {
  using VE = proto::CommandAck;
  const auto& id = msg.message_id();
  const EntryKey ek{id.ledgerid(), id.entryid()};
  const ChunkInfo& c = *parsed.chunk;
  const auto& opts = client_->options();
  const std::size_t max_bytes = opts.max_pending_chunked_bytes;
  bool queued = false;
  // Every chunk took a permit. Those that do not end up in the queue give it back
  // at once, so that a message's chunks never wait for the caller.
  auto finish = [&] {
    if (!queued) handed_out_ += parsed.charged;
    MaybeFlow();
  };
  if (c.uuid.empty() || c.chunk_id < 0 || c.chunk_id >= c.num_chunks || c.total_size < 0) {
    client_->log().error("pulsar: discarding chunk {}:{} of {}: inconsistent chunk metadata", ek.ledger, ek.entry,
                         topic_);
    AckEntries({ek}, VE::BatchDeSerializeError);
    return finish();
  }
  if (static_cast<uint64_t>(c.total_size) > max_bytes || c.uncompressed_size > max_bytes) {
    if (c.chunk_id == 0) {
      client_->log().error("pulsar: discarding chunked message {} of {}: {} bytes exceed the bound of {} for "
                           "chunked messages",
                           c.uuid, topic_, std::max<uint64_t>(c.total_size, c.uncompressed_size), max_bytes);
    }
    AckEntries({ek}, VE::UncompressedSizeCorruption);
    return finish();
  }
  const auto now = Clock::now();
  auto it = chunked_.find(c.uuid);
  if (c.chunk_id == 0) {
    if (it != chunked_.end()) {
      if (it->second.entries.front() == ek) return finish();  // the same first chunk again
      // Its producer sent the message again: the earlier copy never completes.
      DropChunked(c.uuid, true, "its producer sent it again");
    }
    // Room for one more within both bounds, at the cost of the oldest.
    while (!chunked_.empty() && (chunked_.size() >= opts.max_pending_chunked_messages ||
                                 chunked_bytes_ + static_cast<std::size_t>(c.total_size) > max_bytes)) {
      auto oldest = std::min_element(chunked_.begin(), chunked_.end(), [](const auto& a, const auto& b) {
        return a.second.started < b.second.started;
      });
      DropChunked(oldest->first, opts.auto_ack_oldest_chunked_message_on_queue_full,
                  "more incomplete chunked messages than allowed");
    }
    Chunked fresh;
    fresh.metadata.assign(frame.metadata);
    fresh.num_chunks = c.num_chunks;
    fresh.total_size = c.total_size;
    fresh.started = now;
    fresh.redelivery_count = msg.redelivery_count();
    fresh.body.reserve(static_cast<std::size_t>(c.total_size));
    chunked_bytes_ += static_cast<std::size_t>(c.total_size);
    it = chunked_.emplace(c.uuid, std::move(fresh)).first;
    StartChunkSweep();
  } else if (it == chunked_.end() || static_cast<std::size_t>(c.chunk_id) > it->second.entries.size()) {
    // A chunk before this one is missing (given back earlier, or lost).
    if (it != chunked_.end()) DropChunked(c.uuid, false, "a chunk is missing");
    const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(c.publish_time);
    if (c.publish_time > 0 && age > opts.chunked_message_expiry) {
      client_->log().error("pulsar: discarding chunk {} of chunked message {} of {}: its first chunk is missing",
                           c.chunk_id, c.uuid, topic_);
      AckEntries({ek}, std::nullopt);
    } else if (orphan_chunks_.size() < kMaxOrphanChunks) {
      orphan_chunks_.push_back(ek);  // back to the broker, behind its first chunk
      StartChunkSweep();
    } else {
      Redeliver({ek});
    }
    return finish();
  } else if (static_cast<std::size_t>(c.chunk_id) < it->second.entries.size()) {
    // A chunk held already: the same entry again, or a copy the producer resent.
    if (it->second.entries[static_cast<std::size_t>(c.chunk_id)] != ek) AckEntries({ek}, std::nullopt);
    return finish();
  }
  Chunked& m = it->second;
  const auto& piece = parsed.messages.front().payload;
  if (m.num_chunks != c.num_chunks || m.body.size() + piece.size() > static_cast<std::size_t>(m.total_size)) {
    client_->log().error("pulsar: discarding chunked message {} of {}: its chunks do not fit together", c.uuid,
                         topic_);
    DropChunked(c.uuid, true, "its chunks do not fit together");
    AckEntries({ek}, VE::BatchDeSerializeError);
    return finish();
  }
  m.body += piece;
  m.entries.push_back(ek);
  if (c.chunk_id != c.num_chunks - 1) return finish();

  Chunked whole = std::move(m);
  chunked_.erase(it);
  chunked_bytes_ -= std::min(chunked_bytes_, static_cast<std::size_t>(whole.total_size));
  ParsedEntry full;
  if (whole.body.size() != static_cast<std::size_t>(whole.total_size)) {
    full.error = Error::Of("its chunks hold " + std::to_string(whole.body.size()) + " bytes, not " +
                           std::to_string(whole.total_size));
  } else {
    full = ParseEntry(whole.metadata, whole.body, nullptr,
                      static_cast<uint32_t>(std::min<std::size_t>(max_bytes, UINT32_MAX)), true);
    if (!full.error && full.messages.size() != 1) full.error = Error::Of("it holds no single message");
  }
  if (full.error) {
    client_->log().error("pulsar: discarding chunked message {} of {}: {}", c.uuid, topic_, full.error.message());
    AckEntries(whole.entries, full.validation);
    return finish();
  }
  const MsgKey key{ek.ledger, ek.entry, -1};
  if (in_flight_.count(key)) return finish();  // redelivered while the caller has it
  in_flight_.insert(key);
  NoteMessageSize(core, full.messages.front().payload.size());
  QueuedMessage q;
  q.message.topic = topic_;
  q.message.payload = std::move(full.messages.front().payload);
  q.message.properties = std::move(full.messages.front().properties);
  q.message.redelivery_count = msg.redelivery_count();
  q.message.id = MakeId(ek.ledger, ek.entry, id.partition(), -1, 0, index_);
  q.message.id.chunks.reserve(whole.entries.size());
  for (const auto& k : whole.entries) q.message.id.chunks.emplace_back(k.ledger, k.entry);
  Enqueue(core, std::move(q));
  queued = true;
  finish();
}

void TopicConsumer::DropChunked(const std::string& uuid, bool acknowledge, const std::string& why) {
  auto it = chunked_.find(uuid);
  if (it == chunked_.end()) return;
  auto& m = it->second;
  client_->log().warn("pulsar: incomplete chunked message {} of {} ({} of {} chunks) {}: {}", uuid, topic_,
                      m.entries.size(), m.num_chunks,
                      acknowledge ? "acknowledged and dropped" : "given back for redelivery", why);
  if (acknowledge) {
    AckEntries(m.entries, std::nullopt);
  } else {
    Redeliver(m.entries);
  }
  chunked_bytes_ -= std::min(chunked_bytes_, static_cast<std::size_t>(m.total_size));
  chunked_.erase(it);
}

void TopicConsumer::StartChunkSweep() {
  if (chunk_sweep_running_) return;
  chunk_sweep_running_ = true;
  client_->Spawn(ChunkSweep());
}

awaitable<void> TopicConsumer::ChunkSweep() {
  auto self = shared_from_this();
  const auto expiry = client_->options().chunked_message_expiry;
  const auto period = std::clamp<std::chrono::milliseconds>(expiry, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
  while (state_ != State::Closed && (!chunked_.empty() || !orphan_chunks_.empty())) {
    if (co_await closed_.WaitFor(period)) break;
    if (state_ != State::Ready) continue;
    Redeliver(orphan_chunks_);
    orphan_chunks_.clear();
    const auto now = Clock::now();
    std::vector<std::string> expired;
    for (const auto& [uuid, m] : chunked_) {
      if (now - m.started >= expiry) expired.push_back(uuid);
    }
    for (const auto& uuid : expired) {
      const bool give_up = chunked_.at(uuid).redelivery_count >= kChunkRedeliveriesBeforeDrop;
      DropChunked(uuid, give_up,
                  give_up ? "still incomplete after " + std::to_string(kChunkRedeliveriesBeforeDrop) +
                                " redeliveries; its producer may have stopped midway"
                          : "incomplete for " + std::to_string(expiry.count()) + " ms");
    }
  }
  chunk_sweep_running_ = false;
}

void TopicConsumer::Acknowledge(const MessageId& id) {
  const MsgKey key{id.ledger_id, id.entry_id, id.batch_index};
  if (!in_flight_.erase(key)) return;  // unknown, or acknowledged before
  if (!id.chunks.empty()) {
    for (const auto& [ledger, entry] : id.chunks) QueueAck(EntryKey{ledger, entry});
    return;
  }
  const EntryKey ek{id.ledger_id, id.entry_id};
  if (id.batch_index >= 0) {
    auto it = batches_.find(ek);
    if (it != batches_.end()) {
      auto& b = it->second;
      const auto i = static_cast<std::size_t>(id.batch_index);
      if (i < b.acked.size() && !b.acked[i]) {
        b.acked[i] = true;
        --b.remaining;
      }
      // The entry is acknowledged once, when the last of its messages is.
      if (b.remaining > 0) return;
      batches_.erase(it);
    }
  }
  QueueAck(ek);
}

void TopicConsumer::QueueAck(const EntryKey& k) {
  const auto now = Clock::now();
  if (unconfirmed_.insert_or_assign(k, now).second) unconfirmed_order_.emplace_back(k, now);
  ack_queue_.push_back(k);
  if (!ack_flush_posted_) {
    ack_flush_posted_ = true;
    asio::post(client_->strand(), [self = shared_from_this()] { self->FlushAcks(); });
  }
}

void TopicConsumer::PruneAckState() {
  // Whatever the broker does with receipts, what waits for them is bounded by
  // count and by age.
  const auto now = Clock::now();
  while (!unconfirmed_order_.empty() &&
         (unconfirmed_order_.size() > kMaxUnconfirmedAcks ||
          now - unconfirmed_order_.front().second > kUnconfirmedAckLifetime)) {
    const auto [k, t] = unconfirmed_order_.front();
    unconfirmed_order_.pop_front();
    auto it = unconfirmed_.find(k);
    if (it != unconfirmed_.end() && it->second == t) unconfirmed_.erase(it);
  }
  while (!ack_requests_.empty() && (ack_request_keys_ > kMaxUnconfirmedAcks ||
                                    now - ack_requests_.begin()->second.sent > kUnconfirmedAckLifetime)) {
    ack_request_keys_ -= std::min(ack_request_keys_, ack_requests_.begin()->second.keys.size());
    ack_requests_.erase(ack_requests_.begin());
  }
}

void TopicConsumer::FlushAcks() {
  ack_flush_posted_ = false;
  PruneAckState();
  if (state_ != State::Ready || !conn_) {
    ack_queue_.clear();  // still unconfirmed: sent again after resubscribing
    return;
  }
  SendAcks(ack_queue_);
  ack_queue_.clear();
}

void TopicConsumer::SendAcks(const std::vector<EntryKey>& keys) {
  if (!conn_) return;
  // Brokers below this version know no receipts: asking would only leave the
  // request waiting for an answer that never comes.
  const bool receipts = conn_->protocol_version() >= kAckReceiptVersion;
  for (std::size_t start = 0; start < keys.size(); start += kAcksPerCommand) {
    const std::size_t end = std::min(keys.size(), start + kAcksPerCommand);
    proto::BaseCommand cmd;
    cmd.set_type(proto::BaseCommand::ACK);
    auto* a = cmd.mutable_ack();
    a->set_consumer_id(consumer_id_);
    a->set_ack_type(proto::CommandAck::Individual);
    for (std::size_t i = start; i < end; ++i) {
      auto* m = a->add_message_id();
      m->set_ledgerid(keys[i].ledger);
      m->set_entryid(keys[i].entry);
    }
    if (receipts) {
      const uint64_t rid = client_->NextRequestId();
      a->set_request_id(rid);
      ack_requests_[rid] = AckRequest{std::vector<EntryKey>(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                                            keys.begin() + static_cast<std::ptrdiff_t>(end)),
                                      Clock::now()};
      ack_request_keys_ += end - start;
    }
    conn_->SendCommand(cmd);
  }
}

void TopicConsumer::OnAckResponse(const proto::CommandAckResponse& resp) {
  auto it = ack_requests_.find(resp.request_id());
  if (it == ack_requests_.end()) return;
  if (resp.has_error()) {
    client_->log().warn("pulsar: acknowledgement on {} refused: {} {}", topic_, ServerErrorName(resp.error()),
                        resp.message());
  } else {
    for (const auto& k : it->second.keys) unconfirmed_.erase(k);
  }
  ack_request_keys_ -= std::min(ack_request_keys_, it->second.keys.size());
  ack_requests_.erase(it);
}

void TopicConsumer::AddStats(ConsumerStats& s) const {
  ++s.topics;
  s.unconfirmed_acks += unconfirmed_.size();
  s.pending_ack_receipts += ack_request_keys_;
  s.pending_chunked_messages += chunked_.size();
  s.pending_chunked_bytes += chunked_bytes_;
}

// ---------------------------------------------------------------- public API

Consumer::Consumer(std::shared_ptr<ConsumerCore> core) : core_(std::move(core)) {}
Consumer::~Consumer() { core_->Close(); }
Result<Message> Consumer::Receive(const Cancel& cancel) { return core_->Receive(cancel); }
Error Consumer::Acknowledge(const MessageId& id) { return core_->Acknowledge(id); }
Error Consumer::Close() { return core_->Close(); }

Result<ConsumerStats> Consumer::Stats() {
  auto done = std::make_shared<std::promise<ConsumerStats>>();
  auto fut = done->get_future();
  auto core = core_;
  if (!core->client->Post([core, done] {
        ConsumerStats s;
        for (const auto& tc : core->topics) tc->AddStats(s);
        done->set_value(s);
      })) {
    return Error::Of("client is closed");
  }
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error::Of("client is not answering");
  ConsumerStats s = fut.get();
  s.queued_bytes = core->queued_bytes();
  return s;
}

Client::Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
Client::~Client() { impl_->Close(); }

Result<std::shared_ptr<Client>> Client::Create(asio::io_context& io, ClientOptions options) {
  auto impl = std::make_shared<ClientImpl>(io, std::move(options));
  if (auto err = impl->Start()) return err;
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Error Client::Close() { return impl_->Close(); }

namespace {

struct SubscribeState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Error error;
  bool retryable = false;
};

awaitable<void> SubscribeAll(std::shared_ptr<ClientImpl> client, std::shared_ptr<ConsumerCore> core,
                             std::vector<std::string> topics, std::shared_ptr<SubscribeState> st) {
  const auto deadline = Clock::now() + client->options().operation_timeout;
  std::optional<RequestError> failure;
  auto abandoned = [&] {
    std::lock_guard lk(st->mu);
    return st->abandoned;
  };
  // Retries transient failures until the deadline; returns the last failure.
  auto wait_retry = [&](Backoff& b, const RequestError& e) -> awaitable<bool> {
    if (!e.retryable || abandoned()) co_return false;
    const auto delay = b.Next(client->rng());
    if (Clock::now() + delay >= deadline) co_return false;
    client->log().warn("pulsar: subscribing, retrying: {}", e.error.message());
    co_return !(co_await client->closing().WaitFor(delay));
  };

  std::vector<std::string> names;
  for (const auto& topic : topics) {
    Backoff b(client->options().backoff_initial, client->options().backoff_max);
    for (;;) {
      auto n = co_await client->PartitionCount(topic);
      if (!Failed(n)) {
        const uint32_t count = std::get<0>(n);
        if (count == 0) names.push_back(topic);
        for (uint32_t i = 0; i < count; ++i) names.push_back(PartitionTopic(topic, i));
        if (count > 0) core->partitioned.push_back({topic, count});
        break;
      }
      if (!(co_await wait_retry(b, ErrorOf(n)))) {
        failure = ErrorOf(n);
        break;
      }
    }
    if (failure) break;
  }
  if (!failure) {
    core->per_topic_queue = std::max<uint32_t>(
        1, client->options().receiver_queue_size / static_cast<uint32_t>(std::max<std::size_t>(1, names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
      core->AddTopic(
          std::make_shared<TopicConsumer>(client, core, names[i], static_cast<uint32_t>(i), core->per_topic_queue));
    }
    for (auto& tc : core->topics) {
      Backoff b(client->options().backoff_initial, client->options().backoff_max);
      for (;;) {
        auto err = co_await tc->SubscribeOnce();
        if (!err) break;
        if (!(co_await wait_retry(b, *err))) {
          failure = *err;
          break;
        }
      }
      if (failure) break;
    }
  }
  if (!failure && client->is_closing()) failure = RequestError{Error::Of("client is closed"), false};
  if (failure) {
    co_await core->CloseOnIo();
  } else {
    for (auto& tc : core->topics) client->Spawn(tc->Run());
    if (!core->partitioned.empty() && client->options().partitions_update_interval.count() > 0) {
      client->Spawn(core->WatchPartitions());
    }
    client->Track(core);
  }
  bool was_abandoned;
  {
    std::lock_guard lk(st->mu);
    was_abandoned = st->abandoned;
    st->done = true;
    if (failure) {
      st->error = failure->error;
      st->retryable = failure->retryable;
    }
  }
  st->cv.notify_all();
  if (was_abandoned && !failure) co_await core->CloseOnIo();
}

}  // namespace

Result<std::shared_ptr<Consumer>> Client::Subscribe(const std::vector<std::string>& topics,
                                                    const std::string& subscription, SubscriptionType type,
                                                    const Cancel& cancel, Durability durability) {
  auto out = TrySubscribe(topics, subscription, type, cancel, durability);
  if (!out.consumer) return out.error;
  return out.consumer;
}

SubscribeOutcome Client::TrySubscribe(const std::vector<std::string>& topics, const std::string& subscription,
                                      SubscriptionType type, const Cancel& cancel, Durability durability) {
  // A failure worth retrying is also marked transient on the error itself.
  auto failed = [](Error e, bool retryable) {
    if (retryable && !e.transient()) e = Error::Transient(e.message());
    return SubscribeOutcome{nullptr, std::move(e), retryable};
  };
  if (subscription.empty()) return failed(Error::Of("subscription name is empty"), false);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& t : topics) {
    auto n = NormalizeTopic(t);
    if (!n.ok()) return failed(n.error(), false);
    if (seen.insert(*n).second) names.push_back(*n);  // one consumer per topic
  }
  if (names.empty()) return failed(Error::Of("no topics to subscribe to"), false);
  auto core = std::make_shared<ConsumerCore>(impl_, subscription, type, durability);
  auto st = std::make_shared<SubscribeState>();
  auto impl = impl_;
  if (!impl_->SpawnFromOutside(SubscribeAll(impl, core, names, st))) {
    return failed(Error::Of("client is closed"), false);
  }
  {
    CancelRegistration reg(cancel, [st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done || cancel.cancelled(); });
    if (!st->done) {
      st->abandoned = true;
      return failed(Error::Of("subscribe cancelled"), true);
    }
    if (st->error) return failed(st->error, st->retryable);
  }
  return SubscribeOutcome{std::make_shared<Consumer>(core), Error(), false};
}

}  // namespace tarvex::pulsar
