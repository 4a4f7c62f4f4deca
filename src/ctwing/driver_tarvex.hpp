#pragma once
// The CTWing driver object: the program's implementation of the framework's
// Driver contract. Start and Reload run the configuration pass that fills the
// registries and makes one subscription client per model; Stop cancels the
// driver's signal, which ends every subscription made with it. A reload is
// decided before anything changes: a document that does not decode leaves the
// running configuration as it is, and one that does is applied as a
// difference (unchanged models keep their subscription).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/task_pool.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/command_tasks.hpp"
#include "ctwing/ctwing_mq_client.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/subscribed_models.hpp"
#include "ctwing/uplink_services.hpp"
#include "ctwing/settings.hpp"
#include "host/contract.hpp"

namespace tarvex::ctwing {

// The answer to writeTag: this driver writes no tags.
inline constexpr const char* kWriteTagRefused = "本驱动不支持写数据点(writeTag), 设备指令请通过run下发";

// Makes the process-wide script client from these settings, puts it in place of
// any earlier one (which is left running) and starts it; the error is the
// client's start error.
using ScriptClientStarter =
    std::function<Error(const Cancel& ctx, host::LoggerSource& logger, const reqScript& settings)>;

// The starter of the real client: newScript with the call deadline, Replace in
// slot, Start.
ScriptClientStarter StartScriptIn(ScriptClientSlot& slot,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Command tasks that run at once; further accepted commands wait for a free
// worker in order of arrival. A task is bounded by the script call deadline and
// the AEP request time limit.
inline constexpr std::size_t kCommandWorkers = 16;

struct DriverTarvexDeps {
  // Where the script service is (the local one when its host is empty) and
  // in which language its scripts run.
  ScriptSettings script;
  // Run logs follow each command (command.runLogs).
  bool runLogs = false;
  ScriptClientStarter startScript;
  MqClientFactory newMqClient;
  // The device table the passes build; required, and must outlive the driver.
  Registries* registries = nullptr;
  // The process-wide root signal every driver signal derives from; a fresh
  // root when not given.
  std::optional<Cancel> root;
  // Where the undecodable-configuration line and the command script results
  // go; standard output when null.
  std::ostream* out = nullptr;
  // The process-wide script client the command tasks call (the slot that
  // startScript fills); a command finds no client while it is null or empty.
  ScriptClientSlot* scriptSlot = nullptr;
  // The AEP API client the command tasks send through; shared by the process.
  std::shared_ptr<AepClient> aep;
  // Worker threads of the command tasks.
  std::size_t commandWorkers = kCommandWorkers;
  // Told which models each configuration has, for readiness; none when null.
  SubscribedModels* subscribedModels = nullptr;
};

// An accepted model of a configuration pass, whose subscription is made or
// kept once the pass's table is published.
struct PendingClient {
  std::string modelId;
  ModelDriverSettings settings;
};

class DriverTarvex final : public host::Driver {
 public:
  explicit DriverTarvex(DriverTarvexDeps deps);
  ~DriverTarvex() override = default;

  host::AnyResult BatchRun(host::App& app, const host::BatchCommand& cmd) override;
  host::AnyResult Debug(host::App& app, const std::string& data) override;
  Error Reload(host::App& app, const std::string& config) override;
  host::AnyResult Run(host::App& app, const host::Command& cmd) override;
  Result<std::string> Schema(host::App& app) override;
  Error Start(host::App& app, const std::string& config) override;
  Error Stop(host::App& app) override;
  host::AnyResult WriteTag(host::App& app, const host::Command& cmd) override;

  // The driver's current signal (empty before the first Start or Reload), for
  // the command tasks that run under it.
  std::optional<Cancel> CurrentSignal() const;

  Registries& registries() const { return *registries_; }

  // Waits until every command task accepted so far has ended (the destructor
  // runs what is queued and joins the workers).
  void WaitCommands() { commandWorkers_.WaitIdle(); }
  // Commands dropped unsent because they were still queued when the shutdown
  // drain ended (Stop during the drain drops them).
  std::size_t DroppedCommands() const { return droppedCommands_.load(); }

  // The configuration pass: decodes the document, validates every model and
  // device, fills the registries and makes the missing subscription clients.
  Error handleModels(const std::string& document);

 private:
  // The subscription a model has: the settings it was made from and the
  // signal that ends it alone (a child of the driver's signal of its time).
  struct Subscribed {
    ModelDriverSettings settings;
    Cancel signal;
  };

  // The pass itself. The document is decoded and checked into a new table and
  // the list of accepted models first; only then is anything changed. fresh (a
  // reload) builds the table from nothing and applies the models as a
  // difference: a model whose subscription settings are unchanged keeps its
  // client, a changed one gets its new client before the old one closes, one
  // no longer listed is closed and its series removed. Otherwise (a repeated
  // start) the devices are added to the current table and only models without
  // a live client get one.
  Error configurationPass(const std::string& document, bool fresh);
  void applyClients(const UplinkServices& services, std::vector<PendingClient>& clients, bool fresh);
  // Replaces ctx with a fresh child of the root. With keepReplaced the old
  // signal is remembered (uncancelled) so that Stop still reaches its clients.
  // With onlyIfSpent a live signal is kept as it is. services are those the
  // subscriptions made from now on are handed.
  Cancel renewSignal(const UplinkServices& services, bool keepReplaced, bool onlyIfSpent = false);

  const ScriptSettings script_;
  const bool runLogs_;
  ScriptClientStarter startScript_;
  MqClientFactory newMqClient_;
  Registries* registries_;
  Cancel root_;
  std::ostream* out_;

  // One guard for the driver's signal, its cancel state and the services; the
  // script client itself sits in the process-wide slot that startScript_
  // replaces atomically.
  mutable std::mutex mu_;
  std::optional<Cancel> ctx_;     // ctx; set means ctxCancel is set (its cancel())
  std::vector<Cancel> replaced_;  // signals a repeated Start overwrote, not yet cancelled
  std::optional<UplinkServices> services_;  // set by the first Start or Reload

  // One configuration pass at a time; guards the two below.
  std::mutex passMu_;
  std::unordered_map<std::string, Subscribed> subscribed_;  // model id -> its client's making
  std::set<std::string> models_;  // the models the current configuration accepted
  SubscribedModels* subscribedModels_;

  ScriptClientSlot* scriptSlot_;
  std::shared_ptr<AepClient> aep_;
  std::mutex outMu_;  // one script result line at a time on out_
  std::atomic<std::size_t> droppedCommands_{0};
  // The command tasks' workers. Declared last: destroyed first, so tasks end
  // while the rest is intact.
  TaskPool commandWorkers_;
};

// The configuration document as the "start" debug line shows it: the values of
// "token", "ak", "sk" and "masterKey" masked as "***".
std::string MaskedDocument(const std::string& document);

// A driver object with every field empty.
std::unique_ptr<DriverTarvex> NewDriverTarvex(DriverTarvexDeps deps);

}  // namespace tarvex::ctwing
