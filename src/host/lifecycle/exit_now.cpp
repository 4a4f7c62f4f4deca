#include "host/lifecycle/exit_now.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/observe/loggers.hpp"

namespace tarvex::host {

void ExitNow(int status) {
  // The application logger flushes every line as it is written; the standard
  // logger is flushed here, and both end up in the C streams flushed last.
  StandardLogger()->flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarvex::host
