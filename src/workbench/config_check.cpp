#include "workbench/config_check.hpp"

#include <map>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "common/uuid.hpp"
#include "ctwing/driver_build.hpp"
#include "ctwing/process_settings.hpp"
#include "host/app.hpp"
#include "host/publish/publish_topics.hpp"
#include "workbench/session.hpp"
#include "workbench/workbench_app.hpp"

namespace tarvex::workbench {
namespace {

// Writes each problem as soon as it is found, so the lines appear in the order of the checks, and
// counts it for the summary and the return value.
struct Problems {
  std::ostream& out;
  int count = 0;
  void Add(const std::string& where, const std::string& what) {
    out << where << ": " << what << '\n';
    ++count;
  }
};

// The settings as the start reads them: unknown and repeated keys, every value
// a setting cannot take, what the start refuses beyond the values.
std::optional<ctwing::ProcessSettings> CheckSettings(const CheckOptions& options, host::ConfigStore& store,
                                                     Problems& problems) {
  // The checks below all need a loaded store, so this is the one failure that yields no settings;
  // later problems are added up and the settings are still returned.
  if (Error err = LoadConfigStore(store, options.project, options.etcDir)) {
    problems.Add("configuration", err.message());
    return std::nullopt;
  }
  for (const auto& unknown : store.UnknownFileKeys()) {
    problems.Add("configuration", "unknown key " + unknown.key +
                                      (unknown.suggestion.empty() ? "" : " (did you mean " + unknown.suggestion + ")"));
  }
  for (const auto& twice : store.DuplicateFileKeys()) problems.Add("configuration", "key written twice: " + twice);
  host::SettingsReader reader(store);
  ctwing::ProcessSettings settings = ctwing::ReadProcessSettings(reader);
  for (const Error& refused : reader.refusals()) problems.Add("configuration", refused.message());
  for (const auto& warning : reader.warnings()) problems.Add("configuration", warning);
  if (settings.host.driverId.empty() || settings.host.driverName.empty()) {
    problems.Add("configuration", "driver.id and driver.name must be set");
  }
  if (Error err = host::CheckTopicLevel(settings.host.project)) {
    problems.Add("configuration", "project \"" + settings.host.project + "\" cannot be a topic level: " + err.message());
  }
  return settings;
}

}  // namespace

int CheckConfiguration(const CheckOptions& options, std::ostream& out) {
  Problems problems{out};
  host::ConfigStore store;
  auto settings = CheckSettings(options, store, problems);
  if (!settings) {
    out << "not checked further: the configuration file cannot be read\n";
    return problems.count;
  }
  const host::Settings& hs = settings->host;

  // The pass's own lines at warning level and above are its problems.
  std::ostringstream passLines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(passLines);
  // The bare message text, without time or level, because each line is listed as a problem as it
  // stands.
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("check", sink);
  logger->set_level(spdlog::level::warn);
  WorkbenchApp app(logger, host::NewApiClient(hs));

  std::string document;
  if (!options.documentFile.empty()) {
    auto read = ReadFileText(options.documentFile);
    // A saved document that cannot be read counts as a problem, unlike a failed fetch below,
    // because the caller named that file.
    if (!read.ok()) {
      problems.Add("document", read.error().message());
      return problems.count;
    }
    document = std::move(read.value());
  } else if (hs.driverId.empty()) {
    out << "document: not checked (no driver.id to fetch it with)\n";
    return problems.count;
  } else {
    auto fetched = app.ApiClient().DriverConfig(hs.project, hs.driverId, NewUUIDv4());
    if (!fetched.ok()) {
      // An unreachable platform says nothing about the file.
      out << "document: not checked (fetching it failed: " << fetched.error().message() << ")\n";
      return problems.count;
    }
    document = std::move(fetched.value());
  }

  // The driver's own pass, with no script client and no subscription.
  ctwing::Registries registries;
  // Filled by the client factory below, which keeps a reference to it. This map, the registries
  // and the undecodable stream are declared before the driver so that they outlive it.
  std::map<std::string, ctwing::ModelDriverSettings> models;
  std::ostringstream undecodable;
  ctwing::DriverTarvexDeps parts;
  parts.registries = &registries;
  // Reports success without starting anything, so the pass goes on as if the script service were
  // there.
  parts.startScript = [](const Cancel&, host::LoggerSource&, const ctwing::reqScript&) { return Error(); };
  parts.newMqClient = [&models](const ctwing::UplinkServices&, const Cancel&, const std::string& modelId,
                                const ctwing::ModelDriverSettings& model)
      -> Result<std::shared_ptr<ctwing::CtWingMqClient>> {
    // Being asked for a client is what marks a model as checked; the summary counts these entries.
    models.emplace(modelId, model);
    return std::shared_ptr<ctwing::CtWingMqClient>(std::make_shared<NoSubscription>());
  };
  parts.out = &undecodable;
  auto driver = ctwing::BuildDriver(settings->driver, std::move(parts));
  Error err = driver->Start(app, document);
  (void)driver->Stop(app);
  logger->flush();
  std::istringstream lines(passLines.str() + undecodable.str());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) problems.Add("document", line);
  }
  // The start error is listed only when neither stream holds text, since those lines normally
  // explain it already. A failed start with one warning line thus counts as one problem, not two.
  if (err && passLines.str().empty() && undecodable.str().empty()) problems.Add("document", err.message());
  out << "checked: " << models.size() << " models, " << registries.Table()->RTUMap.Size() << " devices, "
      << problems.count << " problems\n";
  return problems.count;
}

}  // namespace tarvex::workbench
