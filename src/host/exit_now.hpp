#pragma once
// The one way the process ends early: flush what the loggers hold, then leave
// without running destructors. Other threads may still be running at that
// point (broker clients, subscriptions, a link task inside a driver operation),
// and static destructors must not run underneath them.

namespace tarvex::host {

// Flushes the standard logger and the standard streams, then _Exit(status).
[[noreturn]] void ExitNow(int status);

}  // namespace tarvex::host
