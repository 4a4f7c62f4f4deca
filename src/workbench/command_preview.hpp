#pragma once
// tarvex-script command: a model's command script run for a device and a
// command, and the exact signed AEP request the driver would send for its
// result, built by the driver's own code. Sent only when asked.
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "ctwing/aep_core.hpp"
#include "workbench/session.hpp"

namespace tarvex::workbench {

struct CommandOptions {
  std::string node;
  std::string name;
  nlohmann::json value;
  std::optional<std::string> script;  // replaces the model's command script
  bool send = false;
};

struct CommandPreview {
  std::string input;                 // the script input as sent
  std::optional<std::string> result;  // the script's result
  std::optional<ctwing::AepRequest> request;
  std::optional<ctwing::HttpResponse> response;  // with send
  std::string error;
  bool ok() const { return error.empty(); }
};

CommandPreview PreviewCommand(const Session& session, const CommandOptions& options);

// The request's headers as printed: the product's MasterKey masked, every
// other header (the signature ones included) as sent.
ctwing::AepParams PrintableHeaders(const ctwing::AepRequest& request);

void PrintCommand(std::ostream& out, const CommandPreview& p);
nlohmann::json ToJson(const CommandPreview& p);

}  // namespace tarvex::workbench
