// tarvex: brings CTWing devices into the platform.
#include <memory>

#include "host/app.hpp"
#include "host/startup.hpp"

namespace {

// Stands in for the CTWing driver until it is wired in.
class PendingDriver final : public tarvex::host::Driver {
 public:
  using AnyResult = tarvex::host::AnyResult;
  AnyResult BatchRun(tarvex::host::App&, const tarvex::host::BatchCommand&) override { return std::optional<nlohmann::json>(); }
  AnyResult Debug(tarvex::host::App&, const std::string&) override { return std::optional<nlohmann::json>(); }
  tarvex::Error Reload(tarvex::host::App&, const std::string&) override { return {}; }
  AnyResult Run(tarvex::host::App&, const tarvex::host::Command&) override { return std::optional<nlohmann::json>(); }
  tarvex::Result<std::string> Schema(tarvex::host::App&) override { return std::string("{}"); }
  tarvex::Error Start(tarvex::host::App&, const std::string&) override { return {}; }
  tarvex::Error Stop(tarvex::host::App&) override { return {}; }
  AnyResult WriteTag(tarvex::host::App&, const tarvex::host::Command&) override { return std::optional<nlohmann::json>(); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvex::host;
  static ConfigStore config;  // lives for the whole process; read-only after this block
  LoadConfiguration(argc, argv, config);
  PrintBanner();
  static PendingDriver driver;
  auto app = NewApp(config);
  app->Start(driver, {});
}
