#include "host/observe/host_metrics.hpp"

#include "host/config/startup.hpp"

#ifndef TARVEX_VERSION
#error "TARVEX_VERSION comes from the project version in CMakeLists.txt"
#endif

#ifndef TARVEX_GIT_COMMIT
#define TARVEX_GIT_COMMIT "unknown"
#endif

namespace tarvex::host {

// Alone in their file: only this file is rebuilt when the commit or the version changes.
const char* GitCommit() { return TARVEX_GIT_COMMIT; }
const char* Version() { return "v" TARVEX_VERSION; }

}  // namespace tarvex::host
