#pragma once
// The AEP create-command body and sending one command to CTWing.
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/config_model.hpp"

namespace tarvex::ctwing {

// The body of an AEP create-command request; the JSON members come in this order.
struct aepCommand {
  std::string Operator;   // "operator"
  int64_t ProductID = 0;  // "productId", a JSON number
  std::string DeviceID;   // "deviceId"
  std::string Content;    // "content": JSON text, inserted as a value, not as a quoted text
};

// A product id as a signed 64-bit integer: decimal digits with an optional leading
// "+" or "-", nothing else.
Result<int64_t> ParseProductId(std::string_view text);

// The compact JSON body. Content is copied as written with only the white space
// outside its texts removed and <, >, &, U+2028, U+2029 inside texts escaped
// (numbers, escapes and repeated members stay as they are). Fails when Content
// is not exactly one JSON value.
Result<std::string> MarshalAepCommand(const aepCommand& cmd);

// The create-command body for a command script result, from the model's and
// the device's settings; the error is the text sendCommand logs.
Result<std::string> CommandBody(const ModelDriverSettings& model, const NodeDriverSettings& node,
                                const std::string& content);

// Sends one command script result to CTWing: builds the body from the model's and
// the device's settings and calls CreateCommand. Every HTTP answer is logged (its
// code and body at info level, a refusal besides at warning level, see
// AepRefusal); the error is set when nothing was sent. Secrets never reach the
// log. answer (may be null) receives the answer. stop (may be null) ends the
// request at once when cancelled, as its time limit would.
Error sendCommand(AepClient& client, spdlog::logger& logger, const ModelDriverSettings& model,
                  const NodeDriverSettings& node, const std::string& content, HttpResponse* answer = nullptr,
                  const Cancel* stop = nullptr);

// What the AEP answer says of a created command:
// {"code":0,"msg":"ok","result":{"commandId":"674","commandStatus":"指令已保存",...}}.
struct AepCommandAnswer {
  bool created = false;       // code 0 (or none) and a commandId
  std::string commandId;      // a text or an integer in the answer
  std::string commandStatus;  // as CTWing wrote it
  std::string problem;        // when not created: the answer's "msg", else "HTTP <status>" (or the body's read error)
};
AepCommandAnswer ReadCommandAnswer(const HttpResponse& answer);

// Why the gateway refused the command: an HTTP status outside 2xx, or a JSON
// answer whose "code" is not 0; the reason is the answer's "msg", else
// "HTTP <status>". Empty when the gateway took the command (an answer it sent
// with 2xx that is not JSON included: the request was made and answered).
std::string AepRefusal(const HttpResponse& answer);

}  // namespace tarvex::ctwing
