/*
 * Replays recorded messages through the driver's parse path and shows what would be published,
 * without publishing it. ReadMessages or OneMessage turns the input into topic and payload pairs.
 * PreviewMessage checks the message type, runs the script and decodes its result, then hands each
 * element to PreviewElement, which makes the point and encodes it. A shared observer gathers the
 * field outcomes along the way. PrintTable and ToJson render the finished preview and decide
 * nothing about success themselves.
 */
#include "workbench/parse_preview.hpp"

#include <chrono>
#include <istream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "common/json.hpp"
#include "common/wall_millis.hpp"
#include "ctwing/message_type.hpp"
#include "ctwing/uplink_handler.hpp"
#include "host/publish/point_publisher.hpp"
#include "host/brokers/connect.hpp"
#include "workbench/output.hpp"

namespace tarvex::workbench {
namespace {

// Appends one FieldPreview per note to the caller's list, in the order reported. It holds only a
// reference, so that list has to outlive it.
class FieldNotes final : public host::FieldObserver {
 public:
  explicit FieldNotes(std::vector<FieldPreview>& out) : out_(out) {}
  void OnField(const host::FieldNote& n) override {
    FieldPreview f;
    f.tag = n.tagId;
    if (n.raw) f.raw = *n.raw;
    f.number = n.number;
    f.converted = n.converted;
    f.published = n.published;
    f.outcome = std::string(host::FieldOutcomeName(n.outcome));
    f.reason = n.reason;
    // A value kept without being a number gets this fixed reason in place of the note's own, which
    // explains why its converted and published columns are empty.
    if (!n.number && n.outcome == host::FieldOutcome::kKept) f.reason = "not a number: published as it is";
    out_.push_back(std::move(f));
  }

 private:
  std::vector<FieldPreview>& out_;
};

// The driver's lines about an element it skipped, for the preview's reason.
struct SkipLines {
  // The sink writes into this stream by reference, so the stream is declared before the logger and
  // destroyed after it.
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;
  SkipLines() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(text);
    sink->set_pattern("%v");
    logger = std::make_shared<spdlog::logger>("preview", sink);
    logger->set_level(spdlog::level::warn);
  }
  // Hands over the collected lines without their final newline and empties the stream, so a second
  // call returns only what was logged since.
  std::string Take() {
    std::string s = text.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    text.str("");
    return s;
  }
};

// Previews a single element: looks up its device, lets the driver code make the point, then
// encodes it. On an early return reason says why there is no message, and the fields noted so far
// are kept.
ElementPreview PreviewElement(const Session& session, const ctwing::DeviceTable& table,
                              const ctwing::parseHandlerResRaw& element, int64_t now) {
  ElementPreview e;
  e.id = element.Id;
  // Looked up apart from ForEachPoint, so that a missing point can be told as an unknown device or
  // as a known one that was skipped.
  if (const std::string_view* node = table.DeviceCustomID2nodeID.Find(element.Id)) e.node = std::string(*node);
  SkipLines skipped;
  FieldNotes notes(e.fields);
  std::optional<host::Point> point;
  // Passing a list of just this element ties the logged lines and the field notes to it; the whole
  // list at once would mix them.
  ctwing::ForEachPoint(table, {element}, skipped.logger.get(), now, &notes,
                       [&](host::Point&& p) { point = std::move(p); });
  if (!point) {
    e.reason = e.node ? skipped.Take() : "no device: " + skipped.Take();
    return e;
  }
  // Set before the encoding, so an element whose message fails still shows where it would have
  // gone.
  e.destination = host::ChosenRoutes(session.settings().host).Route(host::Stream::kData, session.project(), point->id).Text();
  if (point->fields.empty()) {
    // Every matched tag was one the configuration pass could not decode.
    e.reason = "数据点为空值";
    return e;
  }
  // The same observer is passed again, so fields reported while encoding join those from
  // ForEachPoint in one list.
  auto message = host::EncodePoint(*point, now, nullptr, &notes);
  if (!message.ok()) {
    e.reason = message.error().message();
    return e;
  }
  e.message = std::move(message.value());
  e.ok = true;
  return e;
}

}  // namespace

namespace {

// Both members must be strings. That tells a captured line from a plain message:
// {"topic":"t","payload":"{}"} is a captured line, while a message whose payload is an object, or
// that has no topic, is not.
bool CapturedLine(const nlohmann::json& doc) {
  return doc.is_object() && doc.contains("payload") && doc["payload"].is_string() && doc.contains("topic") &&
         doc["topic"].is_string();
}

}  // namespace

// Does not fail: text that is not JSON is kept as the payload, and PreviewMessage reports it. The
// default topic is used only when the text is not a captured line.
RecordedMessage OneMessage(const std::string& text, const std::string& defaultTopic) {
  auto doc = json::Parse(text);
  if (doc.ok() && CapturedLine(doc.value())) {
    return RecordedMessage{doc.value()["topic"].get<std::string>(), doc.value()["payload"].get<std::string>()};
  }
  return RecordedMessage{defaultTopic, text};
}

Result<std::vector<RecordedMessage>> ReadMessages(std::istream& in, const std::string& defaultTopic) {
  // Everything is read up front because the text may be parsed twice, and standard input cannot be
  // rewound.
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<RecordedMessage> out;
  // A captured line carries its payload as a text member; anything else is the message itself.
  auto take = [&](const nlohmann::json& doc, const std::string& raw) {
    if (CapturedLine(doc)) {
      out.push_back(RecordedMessage{doc["topic"].get<std::string>(), doc["payload"].get<std::string>()});
    } else {
      out.push_back(RecordedMessage{defaultTopic, raw});
    }
  };
  // One document first (a message spread over lines), then JSON lines.
  if (auto whole = json::Parse(text); whole.ok()) {
    // The original text is passed on rather than a new dump, so the script gets the message
    // exactly as recorded. An array is also one document here, hence one message and not a list.
    take(whole.value(), text);
    return out;
  }
  std::istringstream lines(text);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = json::Parse(line);
    // One bad line rejects the whole input, including the messages already taken.
    if (!doc.ok()) return Error::Of("line " + std::to_string(number) + " is not JSON: " + doc.error().message());
    take(doc.value(), line);
  }
  if (out.empty()) return Error::Of("no messages in the input");
  return out;
}

// Goes through the stages in order and returns at the first that fails, with its reason in error.
// What earlier stages filled in, such as messageType or scriptResult, stays for the output.
MessagePreview PreviewMessage(const Session& session, const std::string& script, const RecordedMessage& message,
                              std::size_t index) {
  MessagePreview p;
  p.index = index;
  p.topic = message.topic;

  // The driver's own reading of the type.
  const ctwing::MessageTypeInfo info = ctwing::ScanMessageType(message.payload);
  // In this JSON library discarded is the kind given to text that did not parse, so it is told
  // apart from valid JSON of the wrong shape.
  if (info.top == nlohmann::json::value_t::discarded) {
    p.error = "the message is not JSON";
    return p;
  }
  if (info.top != nlohmann::json::value_t::object || !info.hasType) {
    p.error = "the message has no messageType";
    return p;
  }
  if (info.typeKind != nlohmann::json::value_t::string) {
    p.error = "the message's messageType is not a text";
    return p;
  }
  p.messageType = info.type;
  const ctwing::MessageTypeRow* row = ctwing::MessageTypeRowOf(info.messageType);
  if (!row || row->route != ctwing::MessageRoute::kDataPoints) {
    // A known type the driver reads and deliberately publishes no points for.
    p.ok = row != nullptr;
    if (p.ok) {
      p.note = "not a data report: the driver publishes nothing for it";
    } else {
      p.error = "unknown message type";
    }
    return p;
  }

  // The call the driver makes for a data report.
  ctwing::scriptConfig cfg;
  // The payload goes in as text, not as a parsed object, so the script has to parse it itself.
  cfg.Input = nlohmann::json{{"topic", message.topic}, {"payload", message.payload}};
  cfg.Content = script;
  cfg.Language = "nodejs";
  Result<std::string> result = session.RunScript(cfg);
  if (!result.ok()) {
    p.error = "script error: " + result.error().message();
    return p;
  }
  p.scriptResult = result.value();
  auto list = ctwing::DecodeParseResult(result.value());
  if (!list.ok()) {
    p.error = "the script's result does not decode: " + list.error().message();
    return p;
  }
  if (list->empty()) {
    p.error = "the script returned no elements: nothing is published";
    return p;
  }
  // The table and the time are taken once, so all elements of a message are judged against the
  // same devices and carry the same time.
  const auto table = session.table();
  const int64_t now = WallMillis();
  p.ok = true;
  for (const auto& element : list.value()) {
    p.elements.push_back(PreviewElement(session, *table, element, now));
    // One failed element fails the message, but the remaining elements are still previewed.
    p.ok = p.ok && p.elements.back().ok;
  }
  return p;
}

void PrintTable(std::ostream& out, const MessagePreview& p) {
  out << "message " << p.index << "  " << (p.messageType.empty() ? "-" : CellText(p.messageType)) << "  "
      << CellText(p.topic) << "  " << (p.ok ? "ok" : "FAILED") << '\n';
  if (p.scriptResult) out << "  script result: " << CellText(*p.scriptResult, 400) << '\n';
  if (!p.error.empty()) out << "  error: " << CellText(p.error, 400) << '\n';
  if (!p.note.empty()) out << "  " << p.note << '\n';
  if (!p.elements.empty()) {
    Table t;
    t.Row({"ELEMENT", "ID", "DEVICE", "TAG", "RAW", "CONVERTED", "PUBLISHED", "OUTCOME"});
    for (std::size_t i = 0; i < p.elements.size(); ++i) {
      const ElementPreview& e = p.elements[i];
      const std::string node = e.node ? CellText(*e.node) : "no device";
      // An element without fields still gets a row, which carries its reason. Two elements, one
      // with three fields and one with none, make four rows.
      if (e.fields.empty()) {
        t.Row({std::to_string(i), CellText(e.id), node, "-", "-", "-", "-", CellText(e.reason, 120)});
        continue;
      }
      for (const FieldPreview& f : e.fields) {
        std::string outcome = f.outcome;
        if (!f.reason.empty()) outcome += " (" + f.reason + ")";
        // Without a number there is nothing to convert, so both number columns show a dash and the
        // raw value stands alone.
        t.Row({std::to_string(i), CellText(e.id), node, CellText(f.tag), CellText(JsonText(f.raw), 40),
               f.number ? NumberText(f.converted) : "-", f.number ? NumberText(f.published) : "-",
               CellText(outcome, 120)});
      }
    }
    t.Print(out, "  ");
    for (std::size_t i = 0; i < p.elements.size(); ++i) {
      const ElementPreview& e = p.elements[i];
      // The message is printed whole, unlike the cut table cells, so it can be copied. An element
      // with neither message nor fields gets no line here, since its table row already gave the
      // reason.
      if (e.message) {
        out << "  publish [" << i << "] " << CellText(e.destination) << " " << *e.message << '\n';
      } else if (!e.fields.empty()) {
        out << "  publish [" << i << "] nothing: " << CellText(e.reason, 200) << '\n';
      }
    }
  }
  out << '\n';
}

// Members such as messageType and device are always present and null when unknown; error, note,
// reason and the like appear only when there is something to say.
nlohmann::json ToJson(const MessagePreview& p) {
  nlohmann::json j = nlohmann::json::object();
  j["index"] = p.index;
  j["topic"] = p.topic;
  j["messageType"] = p.messageType.empty() ? nlohmann::json() : nlohmann::json(p.messageType);
  j["ok"] = p.ok;
  if (!p.error.empty()) j["error"] = p.error;
  if (!p.note.empty()) j["note"] = p.note;
  if (p.scriptResult) j["scriptResult"] = *p.scriptResult;
  nlohmann::json elements = nlohmann::json::array();
  for (const ElementPreview& e : p.elements) {
    nlohmann::json je = nlohmann::json::object();
    je["id"] = e.id;
    je["device"] = e.node ? nlohmann::json(*e.node) : nlohmann::json();
    je["ok"] = e.ok;
    if (!e.reason.empty()) je["reason"] = e.reason;
    if (!e.destination.empty()) je["destination"] = e.destination;
    if (e.message) {
      // The encoded message is JSON text; parsing it nests the point as an object instead of an
      // escaped string. Should it not parse, the text itself is used.
      auto parsed = json::Parse(*e.message);
      je["point"] = parsed.ok() ? parsed.value() : nlohmann::json(*e.message);
    }
    nlohmann::json fields = nlohmann::json::array();
    for (const FieldPreview& f : e.fields) {
      nlohmann::json jf = nlohmann::json::object();
      jf["tag"] = f.tag;
      jf["raw"] = f.raw;
      // Left out for a value that is not a number; for a number, null means that the step gave no
      // value.
      if (f.number) {
        jf["converted"] = f.converted ? nlohmann::json(*f.converted) : nlohmann::json();
        jf["published"] = f.published ? nlohmann::json(*f.published) : nlohmann::json();
      }
      jf["outcome"] = f.outcome;
      if (!f.reason.empty()) jf["reason"] = f.reason;
      fields.push_back(std::move(jf));
    }
    je["fields"] = std::move(fields);
    elements.push_back(std::move(je));
  }
  j["elements"] = std::move(elements);
  return j;
}

}  // namespace tarvex::workbench
