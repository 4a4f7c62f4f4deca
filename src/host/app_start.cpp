// Run and Start of the app: the framework until a termination signal, then the shutdown.
#include "host/app.hpp"
#include "host/exit_now.hpp"
#include "host/link.hpp"

namespace tarvex::host {

int app::Run(Driver& driver, std::vector<Handler*> handlers) {
  Framework framework(*this, driver);
  return framework.Run(handlers);
}

// The contract's Start does not return, and the caller's parts (the driver and
// what it runs) are not the framework's to end: the process ends here.
void app::Start(Driver& driver, std::vector<Handler*> handlers) { ExitNow(Run(driver, std::move(handlers))); }

}  // namespace tarvex::host
