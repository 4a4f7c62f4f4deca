#pragma once
// The subscription client of one model on CTWing's message-push service (a
// Pulsar service over TLS): subscribes to the tenant's topics, acknowledges
// each message on receipt and hands it to the model's listener.
//
// Data reports in flight are bounded process-wide: at the bound the receive
// loop waits for a slot, so further messages stay unacknowledged at the push
// service instead of piling up in memory. Each message also holds a ticket of
// the host's shutdown drain, and the loop stops receiving when the drain begins.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "ctwing/ctwing_mq_client.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/uplink_handler.hpp"
#include "host/config_store.hpp"
#include "host/contract.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

// The service URL for mqServer: as it stands when it carries a pulsar scheme,
// otherwise the TLS form.
std::string ServerAddr(const std::string& mqServer);

// The full topic names of a model: topic split at ";", empty pieces dropped,
// each piece (untrimmed) prefixed with "aep-msgpush/" + tenantId + "/".
std::vector<std::string> TopicNames(const std::string& tenantId, const std::string& topic);

// Counts the messages being handled; Acquire waits while max are.
class InFlightLimit {
 public:
  explicit InFlightLimit(std::size_t max);
  // Takes a slot, waiting for one while none is free; false when cancel fired first.
  bool Acquire(const Cancel& cancel);
  void Release();
  std::size_t InUse() const;
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t used_ = 0;  // guarded by mu_
};

// The threads that run message tasks and the work after script answers. The
// queue holds only messages that already have an in-flight slot, so it is
// bounded by the in-flight limit.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  // Runs what is queued, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; runs it on the caller's thread once the pool is stopping.
  void Post(std::function<void()> fn);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

// What every subscription client of the process shares.
struct MqClientDeps {
  std::string mqServer;  // ctwing.mqServer
  std::string caFile;    // tls.caFile
  std::shared_ptr<InFlightLimit> limit;
  std::shared_ptr<TaskPool> pool;
  // The listener's registries, script call and clock (post is set here).
  UplinkDeps uplink;
  // Test hook for the Pulsar client's time-outs and back-off.
  std::function<void(pulsar::ClientOptions&)> adjust;
};

class CtWingMqClientImpl final : public CtWingMqClient {
 public:
  CtWingMqClientImpl(host::App& app, Cancel ctx, std::shared_ptr<pulsar::Client> client, std::string tenantId,
                     std::vector<std::string> topics, std::shared_ptr<CtWingMsgListener> recMsgHandler,
                     std::shared_ptr<InFlightLimit> limit, std::shared_ptr<TaskPool> pool);
  ~CtWingMqClientImpl() override;

  // Joins the receive task; the caller has cancelled ctx first.
  void Close() override;

  // The receive loop; returns when ctx is cancelled, the shutdown drain begins
  // or the subscription fails.
  Error StartReceiveMsg();

  // Starts the receive task (once, by NewCtwingMqClient).
  void StartReceiveTask();

  const std::string& tenantId() const { return tenantId_; }
  const std::vector<std::string>& topics() const { return topics_; }

 private:
  host::App& app_;
  const Cancel ctx_;
  std::shared_ptr<pulsar::Client> client_;
  const std::string tenantId_;
  const std::vector<std::string> topics_;
  std::shared_ptr<CtWingMsgListener> recMsgHandler_;
  std::shared_ptr<InFlightLimit> limit_;
  std::shared_ptr<TaskPool> pool_;

  std::mutex closeMu_;  // serialises Close
  std::thread receiver_;
};

// Makes the client of one model and starts its receive task. A Pulsar client
// that cannot be made ends the process with status 1.
Result<std::shared_ptr<CtWingMqClient>> NewCtwingMqClient(host::App& app, const Cancel& ctx,
                                                          const ModelDriverSettings& settings,
                                                          const MqClientDeps& deps);

// The factory the configuration pass uses: settings from config
// (ctwing.mqServer, tls.caFile, uplink.maxInFlight), the script client in slot,
// devices from registries. Every client it makes shares one in-flight bound and
// one task pool. config, slot and registries are kept by reference: they must
// outlive the factory and every client it makes (in the program they live for
// the whole process).
MqClientFactory RealMqClientFactory(const host::ConfigStore& config, ScriptClientSlot& slot, Registries& registries);

}  // namespace tarvex::ctwing
