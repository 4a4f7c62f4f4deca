/*
 * Checks an id code point by code point, stopping at the first reason to refuse it, and joins the
 * parts of a log topic.
 */
#include "host/publish/publish_topics.hpp"

#include <cstdint>

#include "common/json.hpp"

namespace tarvex::host {

Error CheckTopicLevel(std::string_view id) {
  auto refuse = [&](const char* why) {
    std::string text;
    json::AppendString(text, id);
    return Error::Of(text + " " + why);
  };
  if (id.empty()) return refuse("is empty");
  for (size_t i = 0; i < id.size();) {
    uint32_t r = 0;
    // n is the length of the code point in bytes, by which i moves on; 0 means the bytes do not
    // decode.
    size_t n = json::DecodeRune(id, i, &r);
    if (n == 0) return refuse("is not valid UTF-8");
    if (r == '+' || r == '#') return refuse("contains an MQTT wildcard (+ or #)");
    // What the broker refuses in a topic besides invalid UTF-8.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return refuse("contains a control character");
    // The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return refuse("contains a Unicode non-character");
    i += n;
  }
  return Error();
}

std::string LogTopic(const std::string& project, std::string_view level, const std::string& uid) {
  std::string t = "logs/";
  t += project;
  t.push_back('/');
  t += level;
  t.push_back('/');
  t += uid;
  return t;
}

}  // namespace tarvex::host
