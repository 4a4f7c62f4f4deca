/*
 * Brings up the driver's own code in-process, with a do-nothing client in place of each model's
 * subscription. Open loads the settings, makes the app, takes the document from a file or the
 * platform, then starts the driver on it. During that start a hook fills models_, while
 * registries_ and scriptSlot_ are lent to the driver by pointer. Model, ModelIds and RunScript
 * read the resulting state afterwards.
 */
#include "workbench/session.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/uuid.hpp"
#include "ctwing/driver_build.hpp"
#include "host/app.hpp"

namespace tarvex::workbench {
Error LoadConfigStore(host::ConfigStore& store, const std::optional<std::string>& project, const std::string& etc_dir) {
  ctwing::DeclareProcessSettings(store);
  if (project) store.SetFlag("project", *project);
  store.SetDefault("project", "default");
  auto file = host::ReadConfigFile(etc_dir);
  if (!file.ok()) return file.error();
  store.SetFile(file.value());
  return Error();
}

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Of("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::string> Session::RunScript(const ctwing::scriptConfig& call) const {
  auto handler = scriptSlot_.Get();
  // An empty slot means there is no script client; the call then reports an error instead of
  // dereferencing null.
  if (!handler) return Error::Of("nodejs grpc client id nil");
  return handler->Handler(Cancel::Root(), call);
}

// Open's early error returns destroy a half-built session, so driver_ or app_ may still be null
// here. The driver is stopped before the script client is stopped below, and its error is dropped
// because a destructor has nowhere to return it.
Session::~Session() {
  if (driver_ && app_) (void)driver_->Stop(*app_);
  if (auto script = scriptSlot_.Get()) script->Stop();
}

Result<std::unique_ptr<Session>> Session::Open(const SessionOptions& options) {
  std::unique_ptr<Session> s(new Session());
  host::ConfigStore& config = s->config_;
  if (Error err = LoadConfigStore(config, options.project, options.etcDir)) {
    return Error::Of("reading the configuration: " + err.message());
  }
  host::SettingsReader reader(config);
  s->settings_ = ctwing::ReadProcessSettings(reader);
  // ReadProcessSettings returns plain settings and leaves any failure in the reader, so the reader
  // must be asked before the settings are used.
  if (const Error& refused = reader.failure()) return Error::Of("reading the configuration: " + refused.message());
  const host::Settings& hs = s->settings_.host;

  s->project_ = hs.project;
  s->logger_ = StderrLogger(options.logLevel);
  s->app_ = std::make_unique<WorkbenchApp>(
      s->logger_, host::NewApiClient(hs));

  std::string document;
  if (!options.documentFile.empty()) {
    auto read = ReadFileText(options.documentFile);
    if (!read.ok()) return read.error();
    document = std::move(read.value());
  } else {
    const std::string& driverId = hs.driverId;
    if (driverId.empty()) return Error::Of("driver.id is not set: no configuration can be fetched");
    // A service id of its own: the platform tells this tool apart from the running driver.
    auto fetched = s->app_->ApiClient().DriverConfig(s->project_, driverId, NewUUIDv4());
    if (!fetched.ok()) return Error::Of("fetching the configuration: " + fetched.error().message());
    document = std::move(fetched.value());
  }

  // The hook below keeps this raw pointer. The session lives on the heap, so returning s moves
  // only its ownership and the address stays valid.
  Session* self = s.get();
  ctwing::DriverTarvexDeps parts;
  parts.scriptSlot = &s->scriptSlot_;
  parts.registries = &s->registries_;
  parts.newMqClient = [self](const ctwing::UplinkServices&, const Cancel&, const std::string& modelId,
                            const ctwing::ModelDriverSettings& settings)
      -> Result<std::shared_ptr<ctwing::CtWingMqClient>> {
    // emplace keeps the first settings if the same model id arrives twice.
    self->models_.emplace(modelId, settings);
    return std::shared_ptr<ctwing::CtWingMqClient>(std::make_shared<NoSubscription>());
  };
  std::ostringstream passOut;  // the line for a document that does not decode
  parts.out = &passOut;
  s->driver_ = ctwing::BuildDriver(s->settings_.driver, std::move(parts));
  if (Error err = s->driver_->Start(*s->app_, document)) {
    return Error::Of("the configuration document was not accepted: " + err.message());
  }
  return s;
}

Result<ctwing::ModelDriverSettings> Session::Model(const std::string& modelId) const {
  auto it = models_.find(modelId);
  if (it != models_.end()) return it->second;
  std::string known;
  // The map is ordered, so the ids are listed sorted, for example "a, b".
  for (const auto& [id, m] : models_) known += (known.empty() ? "" : ", ") + id;
  return Error::Of("model \"" + modelId + "\" is not in the configuration (or was refused by it: -v shows why); models: " +
                   (known.empty() ? "none" : known));
}

std::vector<std::string> Session::ModelIds() const {
  std::vector<std::string> out;
  for (const auto& [id, m] : models_) out.push_back(id);
  return out;
}

}  // namespace tarvex::workbench
