#pragma once
// tarvex-script capture: copies of a model's messages from the push service,
// through a subscription of the tool's own (exclusive, non-durable, uniquely
// named). The driver's shared subscription and its backlog are untouched and
// nothing is acknowledged; the copies go out as JSON lines.
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "workbench/session.hpp"

namespace tarvex::workbench {

struct CaptureOptions {
  std::string model;
  std::size_t count = 0;                   // stop after this many messages; 0: no limit
  std::chrono::milliseconds duration{0};   // stop after this long; 0: no limit
};

// Writes one line per message: {"model","topic","receivedAt" (ms since the
// epoch),"redeliveryCount","payload"}. The line telling the subscription's
// name goes to standard error once it is subscribed.
Error Capture(const Session& session, const CaptureOptions& options, std::ostream& out);

// The subscription name of one capture: never the driver's, never another capture's.
std::string CaptureSubscriptionName();

}  // namespace tarvex::workbench
