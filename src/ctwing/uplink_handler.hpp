#pragma once
// Handling of one CTWing message received from the message-push service: the
// message type selects the handling; a data report runs the model's parse
// script and its answer becomes one point per device.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "host/contract.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

// Runs one script and calls done exactly once with its result bytes or an error.
using ScriptRunner = std::function<void(const Cancel& ctx, const scriptConfig& c, ScriptCallback done)>;

// The runner of the process-wide script client held in slot (asynchronous
// entry, so a report waiting for its script holds no thread).
ScriptRunner ScriptRunnerFrom(ScriptClientSlot& slot);

// Runs a piece of work on a task of its own. Empty: the caller runs it inline.
using TaskRunner = std::function<void(std::function<void()>)>;

// Kept alive for as long as one message is being handled, also when the
// handling finishes later on another thread; whatever it holds (an in-flight
// slot, a shutdown-drain ticket) is released when the last copy goes.
using InFlight = std::shared_ptr<void>;

// One element of the parse script's answer.
struct parseHandlerResRaw {
  std::string Id;                                 // "id": the device's deviceCustomID
  std::map<std::string, nlohmann::json> Values;   // "values": tag id -> value (numbers as doubles)
  int64_t Time = 0;                               // "time": ms since the epoch, 0 = now
};

// Decodes the script's result bytes: a JSON array of records (null: an empty
// list). A field of the wrong type anywhere rejects the whole result.
Result<std::vector<parseHandlerResRaw>> DecodeParseResult(std::string_view bytes);

// The configuration tag as a field's tag is handed to point publishing.
nlohmann::json TagForPoint(const Tag& tag);

// The point in its record form with field names: {ID:.. Fields:[..] UnixTime:.. FieldTypes:..}
std::string FormatPoint(const host::Point& point);

class CtWingMsgListener {
 public:
  virtual ~CtWingMsgListener() = default;
  // Handles one received message; no fault escapes. inFlight is held until the
  // handling has ended.
  virtual void OnMessage(const Cancel& ctx, host::App& app, const pulsar::Message& msg,
                         InFlight inFlight = nullptr) = 0;
};

struct UplinkDeps {
  // The device registries; the process-wide ones when null.
  Registries* registries = nullptr;
  // The script call; required.
  ScriptRunner runScript;
  // Where the work after a script answer runs (script answers arrive on the
  // script client's threads, which must not be held up). Inline when empty.
  TaskRunner post;
  // Current time in ms since the epoch; the system clock when empty.
  std::function<int64_t()> nowMillis;
  // Where the fault guard prints; standard output when null.
  std::ostream* guardOut = nullptr;
};

// The listener of one subscription: holds the model's parse script.
class recMsgHandler final : public CtWingMsgListener, public std::enable_shared_from_this<recMsgHandler> {
 public:
  recMsgHandler(std::string script, UplinkDeps deps);

  void OnMessage(const Cancel& ctx, host::App& app, const pulsar::Message& msg, InFlight inFlight = nullptr) override;

  // The data path of one data report; done receives the error or nothing
  // (possibly on another thread). inFlight is held until done has run.
  void recMsgData(const Cancel& ctx, host::App& app, const std::string& topic, const std::string& payload,
                  std::function<void(Error)> done, InFlight inFlight = nullptr);

  // Publishes the decoded script result, one point per device; never fails.
  Error handleDataMsg(host::App& app, const std::vector<parseHandlerResRaw>& list);

  const std::string& script() const { return script_; }

 private:
  // Runs fn under the fault guard.
  void Guarded(const std::function<void()>& fn) noexcept;
  int64_t Now() const;

  const std::string script_;
  UplinkDeps deps_;
};

// Makes the listener of a subscription (shared by all its message tasks).
std::shared_ptr<recMsgHandler> NewRecMsgHandler(std::string script, UplinkDeps deps);

}  // namespace tarvex::ctwing
