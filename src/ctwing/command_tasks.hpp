#pragma once
// The downlink command path: validation of a "run" command against the device
// registry, the command script's input, and the command task (script call, then
// the AEP create-command request). The driver runs the tasks on its own workers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/command_links.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "host/contract.hpp"

namespace tarvex::ctwing {

// A command that passed validation: the device's record (held, so a reload
// meanwhile does not disturb the task) and the script call to make.
struct AcceptedCommand {
  std::shared_ptr<const RTU> rtu;
  scriptConfig script;
  std::string serialNo;  // the platform's serial number, for run logs
};

// Validates the command object of a "run" request in the order the driver
// manager's users see the answers. Nothing (and no error) when the command is
// not a JSON object: such a command is answered as written and ignored.
Result<std::optional<AcceptedCommand>> AcceptCommand(spdlog::logger& logger, const Registries& registries,
                                                     const host::Command& cmd);

// The device's settings as a member of a script input: "deviceCustomID",
// "ctwingDeviceID", "deviceProtoID" in this order; logged as
// {DeviceCustomID:… CtwingDeviceID:… DeviceProtoID:…}.
ScriptInputRecord NodeInputRecord(const NodeDriverSettings& node);

// The command script call for a device: input {"cmd": {"name", "value"}, "node":
// its settings}, the model's command script, language "nodejs". Numbers in value
// are carried as doubles, as any decoded script input.
scriptConfig CommandScript(const std::string& name, const nlohmann::json& value, const RTU& rtu);

// What a command task reads when it starts: the driver's signal and script
// client of that moment (the client may be absent).
struct CommandScriptContext {
  Cancel ctx;
  std::shared_ptr<RpcScriptHandler> script;
};

// Everything one command task needs besides the command itself.
struct CommandTaskEnv {
  // Where the device's error lines and the run logs go, and the application log.
  host::DeviceLogs* deviceLogs = nullptr;
  host::LoggerSource* logger = nullptr;
  // Read once, under the driver's guard, when the task starts.
  std::function<CommandScriptContext()> current;
  std::shared_ptr<AepClient> aep;
  // The script result line goes here (standard output when null), serialised by outMu.
  std::ostream* out = nullptr;
  std::mutex* outMu = nullptr;
  // With run logs (command.runLogs): the command's outcome at the AEP gateway
  // becomes a run log, and a command CTWing accepted is linked here to its
  // serial number for the run logs of its responses. None when null.
  CommandLinks* runLogs = nullptr;
  // How long a refused run log is tried again.
  std::chrono::milliseconds runLogRetryFor = std::chrono::seconds(30);
};

// The run log of a command's outcome at the AEP gateway: the answer's status
// with its commandId as desc, or "failed" with the reason (script, request or
// refusal) as desc.
host::Log CommandRunLog(const std::string& serialNo, int64_t nowMillis, const Error& err,
                        const std::optional<HttpResponse>& answer);

// The command task: runs the command script, prints its result, sends it to
// CTWing. Failures go to the application log and the device's error log.
void RunCommandTask(const CommandTaskEnv& env, const AcceptedCommand& cmd);

}  // namespace tarvex::ctwing
