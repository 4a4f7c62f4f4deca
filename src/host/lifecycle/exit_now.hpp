#pragma once
// The one way the process ends early (a fatal error at start-up, the MQTT
// connection lost): flush what the loggers hold, then leave without running
// destructors. Other threads may still be running at that point (broker
// clients, subscriptions, a driver operation), and static destructors must not
// run underneath them. A normal exit returns from main instead, after the
// process's parts have been torn down in order.

namespace tarvex::host {

// Flushes the standard logger and the standard streams, then _Exit(status).
[[noreturn]] void ExitNow(int status);

}  // namespace tarvex::host
