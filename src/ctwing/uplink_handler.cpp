#include "ctwing/uplink_handler.hpp"

#include <chrono>
#include <cmath>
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

// What a message's handling reads of its payload - the kind of the top-level
// value and its "messageType" member - taken in one pass without building the
// document. It gives up (and the caller reads the payload the full way) on
// anything the full reader treats specially: invalid JSON, invalid UTF-8,
// numbers beyond the double range, nesting deeper than the reader accepts.
class MessageTypeScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr int kDepthLimit = 10000;  // the full reader's limit

  nlohmann::json::value_t top = nlohmann::json::value_t::discarded;
  bool hasType = false;
  nlohmann::json::value_t typeKind = nlohmann::json::value_t::null;
  std::string type;

  bool null() override { return Value(nlohmann::json::value_t::null); }
  bool boolean(bool) override { return Value(nlohmann::json::value_t::boolean); }
  bool number_integer(number_integer_t) override { return Value(nlohmann::json::value_t::number_integer); }
  bool number_unsigned(number_unsigned_t) override { return Value(nlohmann::json::value_t::number_unsigned); }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) && Value(nlohmann::json::value_t::number_float);
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && atType_) type = v;
    return Value(nlohmann::json::value_t::string);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(nlohmann::json::value_t::object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::value_t::array); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) atType_ = k == "messageType";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value where the next one is read: at the top or as the member read.
  bool Value(nlohmann::json::value_t kind) {
    if (depth_ == 0) top = kind;
    if (depth_ == 1 && atType_) {
      // A later duplicate member replaces an earlier one, as in the document.
      hasType = true;
      typeKind = kind;
      atType_ = false;
    }
    return true;
  }
  bool Open(nlohmann::json::value_t kind) {
    Value(kind);
    return ++depth_ <= kDepthLimit;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool atType_ = false;
};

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

    // Only the top-level kind and "messageType" are read: one pass without
    // the document, or the full reader where that pass gives up.
    MessageTypeScan scan;
    if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &scan)) {
      scan = MessageTypeScan();
      auto parsed = json::Parse(payload);
      if (parsed.ok()) {
        scan.top = parsed->type();
        if (auto it = parsed->find("messageType"); parsed->is_object() && it != parsed->end()) {
          scan.hasType = true;
          scan.typeKind = it->type();
          if (it->is_string()) scan.type = it->get_ref<const std::string&>();
        }
      }
    }
    const bool object = scan.top == nlohmann::json::value_t::object;
    if (!object && scan.top != nlohmann::json::value_t::null) {
      if (log) log->error("解析天翼云消息失败,{}", payload);
    }
    if (!object || !scan.hasType) {
      if (log) log->error("天翼云消息中未找到消息类型字段,{}", payload);
      return;
    }
    if (scan.typeKind != nlohmann::json::value_t::string) {
      if (log) log->error("天翼云消息中消息类型字段类型错误,{}", payload);
      return;
    }
    const std::string& type = scan.type;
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
