#pragma once
// The subscription client of one model on CTWing's message-push service (a
// Pulsar service over TLS): subscribes to the tenant's topics and hands each
// message to the model's listener.
//
// Nothing here has a thread: the consumer hands each message to the intake on
// the Pulsar client's strand. Reports in flight are bounded process-wide: a
// message is taken only into a free place, and until one frees, further
// messages stay queued and their permits with the consumer, so the push
// service holds them instead of memory. Each report also holds a ticket of the
// host's shutdown drain, and the intake stops when the drain begins. A report
// is acknowledged once its outcome is final (or on receipt, when so configured).
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/ctwing_mq_client.hpp"
#include "ctwing/model_backoff.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/uplink_handler.hpp"
#include "ctwing/uplink_report.hpp"
#include "ctwing/uplink_runtime.hpp"
#include "ctwing/settings.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

// The service URL for mqServer: as it stands when it carries a pulsar scheme,
// otherwise the TLS form.
std::string ServerAddr(const std::string& mqServer);

// The full topic names of a model: topic split at ";", empty pieces dropped,
// each piece (untrimmed) prefixed with "aep-msgpush/" + tenantId + "/".
std::vector<std::string> TopicNames(const std::string& tenantId, const std::string& topic);

// What every subscription client of the process shares.
struct MqClientDeps {
  // The process's executor: the Pulsar client and the uplink's retries run on it.
  boost::asio::io_context* io = nullptr;
  std::string model;     // the model's id, for metrics and readiness (the tenant id when empty)
  std::string mqServer;  // ctwing.mqServer
  std::string caFile;    // tls.caFile
  // A TLS context shared by the clients (made from caFile); each makes its own when null.
  std::shared_ptr<boost::asio::ssl::context> tlsContext;
  bool brokerHostnameVerification = true;  // tls.brokerHostnameVerification
  // uplink.acknowledge "received": acknowledge on receipt instead of once the
  // outcome is final.
  bool ackOnReceipt = false;
  std::shared_ptr<InFlightLimit> limit;
  // When a report of any model last succeeded: a model backs off only when
  // others succeed. Made per client when absent.
  std::shared_ptr<UplinkHealth> health;
  // Retries and closing of subscriptions; made per client when absent.
  std::shared_ptr<UplinkRuntime> runtime;
  // The listener's registries, script call, retry timing and clock (the
  // scheduler and the model's name are set here).
  UplinkDeps uplink;
  // The model's metrics and readiness flag; made from the model's id when null.
  std::shared_ptr<ModelMetrics> metrics;
  bool readiness = true;
  // Back-off between subscription attempts, also after a lost session: its
  // cap keeps a model that lost the push service at most that long behind its
  // return. A refusal (token, permission) is asked again after refusalPause.
  BackoffSteps subscribeBackoff{std::chrono::milliseconds(500), std::chrono::seconds(8)};
  std::chrono::milliseconds refusalPause = std::chrono::seconds(60);
  // Test hook for the Pulsar client's time-outs and back-off.
  std::function<void(pulsar::ClientOptions&)> adjust;
};

class CtWingMqClientImpl final : public CtWingMqClient {
 public:
  CtWingMqClientImpl(const UplinkServices& services, Cancel ctx, std::shared_ptr<pulsar::Client> client,
                     std::string tenantId, std::vector<std::string> topics,
                     std::shared_ptr<CtWingMsgListener> recMsgHandler, std::shared_ptr<FairGate::Share> places,
                     std::shared_ptr<ModelBackoff> backoff, std::shared_ptr<UplinkRuntime> runtime,
                     const MqClientDeps& deps);
  ~CtWingMqClientImpl() override;

  // Stops the intake (the caller has cancelled ctx first, or the drain has
  // begun) and waits until no further message is taken, unless called on the
  // executor. Reports already taken run on; the consumer and the Pulsar client
  // close after the last of them.
  void Close() override;

  // Starts the consumer: it subscribes in the background, retrying with
  // back-off for as long as the client is not stopped, and hands each message
  // to the listener on the Pulsar client's strand. Once, by NewCtwingMqClient.
  Error StartReceiveMsg();

  const std::string& tenantId() const { return tenantId_; }
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  struct Intake;

  const UplinkServices services_;
  const Cancel ctx_;
  std::shared_ptr<pulsar::Client> client_;
  const std::string tenantId_;
  const std::vector<std::string> topics_;
  std::shared_ptr<CtWingMsgListener> recMsgHandler_;
  std::shared_ptr<FairGate::Share> places_;
  std::shared_ptr<ModelBackoff> backoff_;  // may be null
  std::shared_ptr<UplinkRuntime> runtime_;
  const bool ackOnReceipt_;
  const std::string model_;  // the model's id (the tenant id when none was given)
  boost::asio::io_context* io_;                    // the executor the Pulsar client runs on
  std::shared_ptr<ModelMetrics> metrics_;          // may be null
  std::shared_ptr<std::atomic<bool>> subscribed_;  // readiness; may be null

  // Stops the intake once; ready when no further message is handed out.
  std::shared_future<void> StopIntake();

  std::mutex mu_;  // guards the three below
  std::shared_ptr<Intake> intake_;
  std::shared_ptr<Subscription> subscription_;  // until the intake stops
  std::shared_future<void> stopping_;           // valid once the intake is stopping
  std::optional<CancelRegistration> onCancel_, onDrain_;
};

// Makes the client of one model and starts its receive task. A Pulsar client
// that cannot be made ends the process with status 1. deps.io must be set.
Result<std::shared_ptr<CtWingMqClient>> NewCtwingMqClient(const UplinkServices& services, const Cancel& ctx,
                                                          const ModelDriverSettings& settings,
                                                          const MqClientDeps& deps);

// The factory the configuration pass uses: the push service, TLS and uplink
// settings, the script client in slot, devices from registries. Every client it
// makes shares one in-flight bound and one uplink runtime, and runs on io. slot,
// registries and io are kept by reference: they must outlive the factory and
// every client it makes (in the program they live for the whole process).
MqClientFactory RealMqClientFactory(const Settings& settings, ScriptClientSlot& slot, Registries& registries,
                                    boost::asio::io_context& io);

}  // namespace tarvex::ctwing
