/*
 * Writes each message by appending to a string, which fixes the member order, and leaves escaping
 * and number forms to the json helpers. Input is checked before the first byte is written, so a
 * caller gets a whole message or an error. Times come from the caller; no clock is read here.
 */
#include "host/publish/event_publisher.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/json.hpp"

namespace tarvex::host {

Result<std::string> EncodeEvent(const Event& event) {
  if (event.id.empty() || event.event_id.empty()) return Error::Of("资产或事件ID为空");
  if (Error err = json::CheckEncodable(event.data)) return err;
  std::string out = "{\"id\":";
  json::AppendString(out, event.id);
  out.append(",\"eventId\":");
  json::AppendString(out, event.event_id);
  out.append(",\"time\":");
  json::AppendInt(out, event.unix_time);  // 0 stays 0
  out.append(",\"data\":");
  json::Append(out, event.data);
  out.push_back('}');
  return out;
}

Result<std::string> EncodeRunLog(const Log& log) {
  // Only the serial number is required; an empty status or desc is written as an empty string.
  if (log.serial_no.empty()) return Error::Of("流水号为空");
  std::string out = "{\"serialNo\":";
  json::AppendString(out, log.serial_no);
  out.append(",\"status\":");
  json::AppendString(out, log.status);
  out.append(",\"time\":");
  json::AppendInt(out, log.unix_time);
  out.append(",\"desc\":");
  json::AppendString(out, log.desc);
  out.push_back('}');
  return out;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills the caller's tm, so threads do not share a static buffer.
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 122 and 8 print as 2022-09.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> EncodeForwardedLog(const nlohmann::json& msg, const std::string& time_text,
                                       const std::string* uid) {
  if (Error err = json::CheckEncodable(msg)) return err;
  // Members in ascending key order.
  std::string out = "{\"message\":";
  json::Append(out, msg);
  out.append(",\"time\":");
  json::AppendString(out, time_text);
  // Null leaves the member out, while an empty uid is still written as "".
  if (uid) {
    out.append(",\"uid\":");
    json::AppendString(out, *uid);
  }
  out.push_back('}');
  return out;
}

}  // namespace tarvex::host
