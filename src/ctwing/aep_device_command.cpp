#include "ctwing/aep_device_command.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvex::ctwing {

Result<int64_t> ParseProductId(std::string_view text) {
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::Of(quoted + "invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::Of(quoted + "invalid syntax");
  }
  const std::string plain = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec == std::errc::result_out_of_range) return Error::Of(quoted + "value out of range");
  if (ec != std::errc() || ptr != plain.data() + plain.size()) return Error::Of(quoted + "invalid syntax");
  return value;
}

Result<std::string> MarshalAepCommand(const aepCommand& cmd) {
  // Validation (and its error text) by the system's reader; the value is then read
  // again keeping its members in the order the script wrote them.
  auto checked = json::Parse(cmd.Content);
  if (!checked.ok()) return checked.error();
  nlohmann::ordered_json content = nlohmann::ordered_json::parse(cmd.Content, nullptr, false);
  if (content.is_discarded()) {
    // Only texts that the system's reader had to repair (invalid UTF-8) get here.
    content = nlohmann::ordered_json::parse(json::Encode(checked.value()));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["operator"] = cmd.Operator;
  body["productId"] = cmd.ProductID;
  body["deviceId"] = cmd.DeviceID;
  body["content"] = std::move(content);
  return json::Encode(body);
}

Error sendCommand(AepClient& client, spdlog::logger& logger, const ModelDriverSettings& model,
                  const NodeDriverSettings& node, const std::string& content) {
  auto productId = ParseProductId(model.ProductId);
  if (!productId.ok()) {
    std::string msg = "向天翼云平台发送指令,productId转int错误: " + productId.error().message();
    logger.error("{}", msg);
    return Error::Of(msg);
  }
  auto body = MarshalAepCommand(aepCommand{model.Operator, productId.value(), node.CtwingDeviceID, content});
  if (!body.ok()) {
    std::string msg = "向天翼云平台发送指令,序列化命令错误: " + body.error().message();
    logger.error("{}", msg);
    return Error::Of(msg);
  }
  auto resp = client.CreateCommand(model.AppKey, model.Secret, model.MasterKey, body.value());
  if (!resp.ok()) return resp.error();
  logger.info("向天翼云平台发送指令,返回code: {}", resp.value().status);
  if (resp.value().bodyError) {
    logger.error("向天翼云平台发送指令,读取返回数据错误: {}", resp.value().bodyError.message());
    return Error();
  }
  logger.info("收到天翼云返回:{}", resp.value().body);
  return Error();
}

}  // namespace tarvex::ctwing
