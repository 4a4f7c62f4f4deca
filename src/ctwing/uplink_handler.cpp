#include "ctwing/uplink_handler.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "common/json.hpp"
#include "common/value_text.hpp"

namespace tarvex::ctwing {
namespace {

// The guard's two lines are written as one piece so that faults of
// concurrent messages do not interleave.
std::mutex& GuardOutMutex() {
  static std::mutex mu;
  return mu;
}

// A raw JSON member of a tag as its JSON text (absent: empty).
void AppendRaw(std::string& out, const nlohmann::json& v) {
  if (!v.is_null()) out += json::Encode(v);
}

}  // namespace

ScriptRunner ScriptRunnerFrom(ScriptClientSlot& slot) {
  return [&slot](const Cancel& ctx, const scriptConfig& c, ScriptCallback done) {
    auto handler = slot.Get();
    if (!handler) return done(Error::Of("nodejs grpc client id nil"));
    handler->HandlerAsync(ctx, c, std::move(done));
  };
}

Result<std::vector<parseHandlerResRaw>> DecodeParseResult(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc.ok()) return doc.error();
  std::vector<parseHandlerResRaw> list;
  if (doc->is_null()) return list;
  if (!doc->is_array()) {
    return Error::Of("json: cannot decode " + std::string(json::KindName(*doc)) +
                     " into value of type []parseHandlerResRaw");
  }
  // "time" takes only integral numbers written as such: 1.5 or 2.0 rejects the result.
  json::DecodeOptions opts;
  opts.strict_integers = true;
  list.reserve(doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    parseHandlerResRaw r;
    json::Fields f((*doc)[i], "[" + std::to_string(i) + "]parseHandlerResRaw", opts);
    f.Text("id", r.Id).Get("values", r.Values).Int64("time", r.Time);
    if (auto err = f.error()) return err;
    for (auto& [k, v] : r.Values) json::NumbersToDouble(v);
    list.push_back(std::move(r));
  }
  return list;
}

nlohmann::json TagForPoint(const Tag& tag) {
  nlohmann::json t = nlohmann::json::object();
  t["id"] = tag.ID;
  t["name"] = tag.Name;
  t["tagValue"] = tag.TagValue;
  t["fixed"] = tag.Fixed;
  t["mod"] = tag.Mod;
  t["range"] = tag.Range;
  return t;
}

std::string FormatPoint(const host::Point& point) {
  std::string out = "{ID:" + point.id + " Fields:[";
  bool first = true;
  for (const auto& f : point.fields) {
    if (!first) out += ' ';
    first = false;
    const nlohmann::json& t = f.tag;
    auto member = [&](const char* key) -> const nlohmann::json& {
      static const nlohmann::json null;
      return t.is_object() && t.contains(key) ? t.at(key) : null;
    };
    out += "{Tag:{ID:";
    AppendValueText(out, member("id").is_null() ? nlohmann::json("") : member("id"));
    out += " Name:";
    AppendValueText(out, member("name").is_null() ? nlohmann::json("") : member("name"));
    out += " TagValue:";
    AppendRaw(out, member("tagValue"));
    out += " Fixed:";
    AppendRaw(out, member("fixed"));
    out += " Mod:";
    AppendRaw(out, member("mod"));
    out += " Range:";
    AppendRaw(out, member("range"));
    out += "} Value:";
    AppendValueText(out, f.value);
    out += '}';
  }
  out += "] UnixTime:" + std::to_string(point.unix_time) + " FieldTypes:map[";
  if (point.field_types) {
    bool firstType = true;
    for (const auto& [k, v] : *point.field_types) {
      if (!firstType) out += ' ';
      firstType = false;
      out += k + ":" + v;
    }
  }
  out += "]}";
  return out;
}

recMsgHandler::recMsgHandler(std::string script, UplinkDeps deps) : script_(std::move(script)), deps_(std::move(deps)) {
  if (!deps_.registries) deps_.registries = &GlobalRegistries();
}

std::shared_ptr<recMsgHandler> NewRecMsgHandler(std::string script, UplinkDeps deps) {
  return std::make_shared<recMsgHandler>(std::move(script), std::move(deps));
}

int64_t recMsgHandler::Now() const {
  if (deps_.nowMillis) return deps_.nowMillis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void recMsgHandler::Guarded(const std::function<void()>& fn) noexcept {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  try {
    std::ostream& out = deps_.guardOut ? *deps_.guardOut : std::cout;
    std::lock_guard<std::mutex> lk(GuardOutMutex());
    out << "----------onMessage recover!!!----------\n" << what << '\n';
    out.flush();
  } catch (...) {
    // Nothing more can be reported; the message is lost either way.
  }
}

void recMsgHandler::OnMessage(const Cancel& ctx, host::App& app, const pulsar::Message& msg, InFlight inFlight) {
  Guarded([&] {
    const std::string& topic = msg.topic;
    const std::string& payload = msg.payload;
    auto log = app.GetLogger();

    nlohmann::json body = nlohmann::json::object();
    auto parsed = json::Parse(payload);
    if (parsed.ok() && parsed->is_object()) {
      body = std::move(parsed.value());
    } else if (!parsed.ok() || !parsed->is_null()) {
      if (log) log->error("解析天翼云消息失败,{}", payload);
    }

    auto it = body.find("messageType");
    if (it == body.end()) {
      if (log) log->error("天翼云消息中未找到消息类型字段,{}", payload);
      return;
    }
    if (!it->is_string()) {
      if (log) log->error("天翼云消息中消息类型字段类型错误,{}", payload);
      return;
    }
    const std::string& type = it->get_ref<const std::string&>();
    if (type == "dataReport") {
      if (log) log->debug("接收天翼云设备数据变化消息,{}", payload);
      recMsgData(
          ctx, app, topic, payload,
          [log, payload](Error err) {
            if (err && log) log->error("处理天翼云消息失败,{},err:{}", payload, err.message());
          },
          std::move(inFlight));
    } else if (type == "dataReportTupUnion") {
      if (log) log->debug("接收天翼云TUP合并数据变化,{}", payload);
    } else if (type == "eventReport") {
      if (log) log->debug("接收天翼云设备事件上报,{}", payload);
    } else if (type == "deviceOnlineOfflineReport") {
      if (log) log->debug("接收天翼云设备上下线,{}", payload);
    } else if (type == "commandResponse") {
      if (log) log->debug("接收天翼云设备命令响应,{}", payload);
    } else {
      if (log) log->error("天翼云消息中消息类型字段类型未知,{}", payload);
    }
  });
}

void recMsgHandler::recMsgData(const Cancel& ctx, host::App& app, const std::string& topic, const std::string& payload,
                               std::function<void(Error)> done, InFlight inFlight) {
  scriptConfig cfg;
  cfg.Input = nlohmann::json{{"topic", topic}, {"payload", payload}};
  cfg.Content = script_;
  cfg.Language = "nodejs";

  auto self = shared_from_this();
  auto finish = [self, &app, done = std::move(done), inFlight](Result<std::string> result) {
    if (!result.ok()) return done(result.error());
    auto list = DecodeParseResult(result.value());
    if (!list.ok()) return done(Error::Of("执行脚本结果转换错误," + list.error().message()));
    self->handleDataMsg(app, list.value());
    done(Error());
  };
  // The answer may arrive on a script-client thread: the rest of the work
  // (decoding, publishing) moves to a task of its own, under the fault guard.
  deps_.runScript(ctx, cfg, [self, finish = std::move(finish)](Result<std::string> result) mutable {
    auto work = [self, finish = std::move(finish), result = std::move(result)]() mutable {
      self->Guarded([&] { finish(std::move(result)); });
    };
    if (self->deps_.post) {
      self->Guarded([&] { self->deps_.post(std::move(work)); });
    } else {
      work();
    }
  });
}

Error recMsgHandler::handleDataMsg(host::App& app, const std::vector<parseHandlerResRaw>& list) {
  auto log = app.GetLogger();
  Registries& reg = *deps_.registries;
  for (const auto& item : list) {
    auto nodeId = reg.DeviceCustomID2nodeID.Load(item.Id);
    if (!nodeId) {
      if (log) log->error("未找到对应的资产ID[{}]", item.Id);
      continue;
    }
    auto entry = reg.RTUMap.Load(*nodeId);
    if (!entry) {
      if (log) log->error("根据资产ID未查询到资产信息[{}]", *nodeId);
      continue;
    }
    const std::shared_ptr<const RTU>& rtu = *entry;
    if (!rtu) {
      if (log) log->error("缓存资产信息的类型错误[{}]", *nodeId);
      continue;
    }
    if (item.Values.empty()) {
      if (log) log->error("返回的数据点个数为0[{}]", *nodeId);
      continue;
    }
    if (log) log->debug("开始处理上报数据消息,id: {}", *nodeId);

    host::Point point;
    point.id = rtu->NodeId;
    for (const auto& [key, value] : item.Values) {
      for (const auto& tag : rtu->Tags) {
        if (tag.ID == key) point.fields.push_back(host::Field{TagForPoint(tag), value});
      }
    }
    if (point.fields.empty()) {
      if (log) log->error("匹配后的数据点个数为0[{}]", *nodeId);
      continue;
    }
    point.unix_time = item.Time != 0 ? item.Time : Now();

    if (auto err = app.WritePoints(point)) {
      if (log) log->error("写数据, {}", err.message());
    } else if (log && log->should_log(spdlog::level::debug)) {
      // The point's text is made only when the line is written.
      log->debug(" 写数据成功,{}", FormatPoint(point));
    }
  }
  return Error();
}

}  // namespace tarvex::ctwing
