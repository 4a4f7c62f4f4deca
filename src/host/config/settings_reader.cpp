#include "host/config/settings_reader.hpp"

#include <string_view>

#include "common/encoding.hpp"

namespace tarvex::host {

std::string SettingsReader::Trimmed(const std::string& key) const {
  return TrimUnicodeSpace(store_.GetString(key));
}

void SettingsReader::Refuse(Error err) {
  if (!failure_) failure_ = err;
  refusals_.push_back(std::move(err));
}

void SettingsReader::Refuse(const std::string& key, const std::string& value, const std::string& accepts) {
  Refuse(Error::Of(key + " \"" + value + "\": must be " + accepts));
}

int64_t SettingsReader::Int(const std::string& key, int64_t min, int64_t max, int64_t fallback) {
  const std::string text = Trimmed(key);
  if (text.empty()) return fallback;
  auto v = TryParseInt(text);
  if (!v || *v < min || *v > max) {
    Refuse(key, text, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return fallback;
  }
  return *v;
}

bool SettingsReader::Switch(const std::string& key) {
  auto on = SwitchOf(key);
  if (!on) {
    Refuse(on.error());
    return false;
  }
  return *on;
}

std::string SettingsReader::Word(const std::string& key, std::initializer_list<const char*> words) {
  const std::string text = AsciiLower(Trimmed(key));
  if (text.empty()) return *words.begin();
  std::string accepts;
  for (const char* w : words) {
    if (text == AsciiLower(w)) return w;
    if (!accepts.empty()) accepts += words.size() > 2 && w != *(words.end() - 1) ? ", " : " or ";
    accepts += w;
  }
  Refuse(key, text, accepts);
  return *words.begin();
}

}  // namespace tarvex::host
