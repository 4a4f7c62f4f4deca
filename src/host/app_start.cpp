// Placeholder: the driver-manager link is being built.
#include <cstdlib>

#include "host/app.hpp"

namespace tarvex::host {
void app::Start(Driver&, std::vector<Handler*>) { std::exit(0); }
}  // namespace tarvex::host
