#pragma once
// The one way a driver is made from its settings and the parts it works with;
// the program and the workbench both build theirs here.
#include <memory>
#include <optional>
#include <ostream>

#include "common/cancel.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/settings.hpp"
#include "ctwing/subscribed_models.hpp"

namespace tarvex::ctwing {

struct DriverParts {
  ScriptClientSlot* scriptSlot = nullptr;  // filled by every start; must outlive the driver
  Registries* registries = nullptr;        // the device table the passes build; must outlive the driver
  MqClientFactory newMqClient;             // how a model's subscription is made
  std::shared_ptr<AepClient> aep;          // where commands go; none: every command fails to send
  SubscribedModels* subscribedModels = nullptr;  // told each configuration's models, for readiness
  std::ostream* out = nullptr;                   // the undecodable-document line; standard output when null
  std::optional<Cancel> root;                    // every driver signal derives from it
  // How each start starts the script client; the one in scriptSlot when empty.
  ScriptClientStarter startScript;
};

std::unique_ptr<DriverTarvex> BuildDriver(const Settings& settings, DriverParts parts);

}  // namespace tarvex::ctwing
