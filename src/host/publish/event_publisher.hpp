#pragma once
// The messages of events, run logs and forwarded log records, built without the
// broker; the app's methods add the clock and the send.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "host/records.hpp"

namespace tarvex::host {

// {"id","eventId","time","data"}; "资产或事件ID为空" without id or event id, or the
// encoder's error when data holds no JSON form (NaN, infinities).
Result<std::string> EncodeEvent(const Event& event);

// {"serialNo","status","time","desc"}; "流水号为空" without serial number.
Result<std::string> EncodeRunLog(const Log& log);

// Local time of t as "2022-09-15 08:05:09".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

// A forwarded log record {"message","time","uid"}, or {"message","time"} when uid
// is null; the encoder's error when msg has no JSON form.
Result<std::string> EncodeForwardedLog(const nlohmann::json& msg, const std::string& time_text,
                                       const std::string* uid);

}  // namespace tarvex::host
