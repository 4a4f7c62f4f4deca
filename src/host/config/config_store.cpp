#include "host/config/config_store.hpp"
#include "common/encoding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>


namespace tarvex::host {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  std::stringstream ss(key);
  std::string p;
  while (std::getline(ss, p, '.')) parts.push_back(p);
  return parts;
}

// A map entry whose key matches case-insensitively (an exact match preferred).
YAML::Node Child(const YAML::Node& map, const std::string& name) {
  if (!map || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node found(YAML::NodeType::Undefined);
  for (const auto& kv : map) {
    std::string k;
    try {
      k = kv.first.as<std::string>();
    } catch (const YAML::Exception&) {
      continue;
    }
    if (k == name) return kv.second;
    if (!found.IsDefined() && EqualFoldAscii(k, name)) found = kv.second;
  }
  return found;
}

// Nested lookup that also accepts a literal dotted key at any level.
YAML::Node Lookup(const YAML::Node& node, const std::vector<std::string>& parts, size_t from) {
  if (from == parts.size()) return node;
  std::string joined;
  for (size_t i = from; i < parts.size(); ++i) {
    joined += (i == from ? "" : ".") + parts[i];
    YAML::Node child = Child(node, joined);
    if (child.IsDefined()) {
      YAML::Node hit = Lookup(child, parts, i + 1);
      if (hit.IsDefined()) return hit;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// An integer as YAML readers resolve a plain scalar (underscores already
// removed): optional sign, then "0x", "0o", "0b" or a leading "0" (octal)
// selects the base. Positive values up to the unsigned 64-bit range; the text
// of the value in decimal, or nothing when it is no such integer.
std::optional<std::string> PlainIntText(std::string_view s) {
  bool neg = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : sign ? uint64_t{INT64_MAX} : UINT64_MAX;
  uint64_t v = 0;
  for (char c : s) {
    const int lc = std::tolower(static_cast<unsigned char>(c));
    const unsigned d = lc >= '0' && lc <= '9' ? lc - '0' : lc >= 'a' && lc <= 'z' ? lc - 'a' + 10 : 99;
    if (d >= base || v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  if (v == 0) return std::string("0");
  return (neg ? "-" : "") + std::to_string(v);
}

// A float as YAML readers resolve a plain scalar, in plain decimal notation
// with the fewest digits that read back as the same double (1.50 -> 1.5,
// 1e3 -> 1000); nothing when it is no float or out of the double range.
std::optional<std::string> PlainFloatText(const std::string& s) {
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex kSpecial(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (std::regex_match(s, kSpecial)) {
    if (s.back() == 'n' || s.back() == 'N') return std::string("NaN");
    return std::string(s[0] == '-' ? "-Inf" : "+Inf");
  }
  if (!std::regex_match(s, kFloat)) return std::nullopt;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  double d = 0;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The text read of a file value. A plain (unquoted) scalar that YAML reads as a
// boolean or a number yields that value's usual text form (TRUE -> true,
// 0x1A -> 26); quoted and block scalars stay exactly as written.
std::string ScalarText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return s;
  if (s == "true" || s == "True" || s == "TRUE") return "true";
  if (s == "false" || s == "False" || s == "FALSE") return "false";
  // Only a scalar that starts like a number can be one ("_1" is text).
  if (s.empty() || std::string_view("+-.0123456789").find(s[0]) == std::string_view::npos) return s;
  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  if (auto i = PlainIntText(plain)) return *i;
  if (auto f = PlainFloatText(plain)) return *f;
  return s;
}

}  // namespace

ConfigStore::ConfigStore()
    : ConfigStore([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }) {}

ConfigStore::ConfigStore(EnvLookup env) : env_(std::move(env)) {}

void ConfigStore::SetDefault(const std::string& key, const std::string& value) {
  defaults_[AsciiLower(key)] = value;
  DeclareKey(key);
}
void ConfigStore::DeclareKey(const std::string& key) { known_.emplace(AsciiLower(key), key); }
void ConfigStore::SetFlag(const std::string& key, const std::string& value) { flags_[AsciiLower(key)] = value; }
void ConfigStore::SetFile(YAML::Node root) { file_ = std::move(root); }

std::optional<std::string> ConfigStore::FromFile(const std::string& key) const {
  YAML::Node n = Lookup(file_, Split(AsciiLower(key)), 0);
  // Lookup lower-cases nothing in the file; Child() compares case-insensitively.
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  if (n.IsScalar()) return ScalarText(n);
  // A mapping or a list has no text form the program uses.
  return std::nullopt;
}

std::optional<std::string> ConfigStore::Find(const std::string& key) const {
  const std::string k = AsciiLower(key);
  if (auto it = flags_.find(k); it != flags_.end()) return it->second;
  if (env_) {
    if (auto v = env_(Upper(key)); v && !v->empty()) return v;
  }
  if (auto v = FromFile(k)) return v;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string ConfigStore::GetString(const std::string& key) const { return Find(key).value_or(""); }
int64_t ConfigStore::GetInt(const std::string& key) const { return ParseInt(GetString(key)); }
bool ConfigStore::IsSet(const std::string& key) const { return Find(key).has_value(); }

std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string v = AsciiLower(TrimUnicodeSpace(text));
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  if (v.empty() || v == "off" || v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

Result<bool> ReadSwitch(const ConfigStore& config, const std::string& key) {
  const std::string text = config.GetString(key);
  if (auto on = ParseSwitch(text)) return *on;
  return Error::Of(key + " \"" + AsciiLower(TrimUnicodeSpace(text)) + "\": must be on or off");
}

std::vector<std::string> ConfigStore::KnownKeys() const {
  std::vector<std::string> keys;
  for (const auto& [lower, written] : known_) keys.push_back(written);
  return keys;
}

namespace {
struct KeyWalk {
  const std::map<std::string, std::string>& known;  // lower-case key -> as written
  std::vector<std::string> names;                   // known keys as written, for suggestions
  std::set<std::string> seen;                       // lower-case paths reported
  std::vector<ConfigStore::UnknownKey> out;

  // Whether path is a section of a known key ("mqtt" of "mqtt.host").
  bool IsSection(const std::string& lower) const {
    auto it = known.lower_bound(lower + ".");
    return it != known.end() && it->first.compare(0, lower.size() + 1, lower + ".") == 0;
  }

  // Every entry of map below path; nested and dotted keys mix freely, so a path
  // is the keys on the way joined by dots. No key is that deep: the bound keeps a
  // mapping that holds itself through an alias from recursing without end.
  void Walk(const YAML::Node& map, const std::string& path, int depth = 0) {
    if (depth > 16) return;
    for (const auto& kv : map) {
      if (!kv.first.IsScalar()) continue;  // a complex key: no read can name it
      const std::string key = path.empty() ? kv.first.Scalar() : path + "." + kv.first.Scalar();
      const std::string lower = AsciiLower(key);
      const YAML::Node& value = kv.second;
      if (value.IsMap()) {
        Walk(value, key, depth + 1);
        continue;
      }
      if (known.count(lower)) continue;
      if (value.IsNull() && IsSection(lower)) continue;  // a section with nothing in it
      if (!seen.insert(lower).second) continue;
      out.push_back({key, ClosestKey(key, names)});
    }
  }
};

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of two neighbours each cost one.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::vector<ConfigStore::UnknownKey> ConfigStore::UnknownFileKeys() const {
  if (!file_ || !file_.IsMap()) return {};
  KeyWalk walk{known_, KnownKeys(), {}, {}};
  walk.Walk(file_, "");
  return std::move(walk.out);
}

namespace {
// Every scalar entry's path below map, lower-cased, dotted and nested forms alike.
void CollectPaths(const YAML::Node& map, const std::string& path, int depth, std::set<std::string>& seen,
                  std::vector<std::string>& twice) {
  if (depth > 16) return;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = path.empty() ? kv.first.Scalar() : path + "." + kv.first.Scalar();
    if (kv.second.IsMap()) {
      CollectPaths(kv.second, key, depth + 1, seen, twice);
      continue;
    }
    if (!seen.insert(AsciiLower(key)).second) twice.push_back(key);
  }
}
}  // namespace

std::vector<std::string> ConfigStore::DuplicateFileKeys() const {
  std::vector<std::string> twice;
  if (!file_ || !file_.IsMap()) return twice;
  std::set<std::string> seen;
  CollectPaths(file_, "", 0, seen, twice);
  std::set<std::string> said;
  std::vector<std::string> out;
  for (auto& key : twice) {
    if (said.insert(AsciiLower(key)).second) out.push_back(std::move(key));
  }
  return out;
}

std::string ClosestKey(const std::string& key, const std::vector<std::string>& known) {
  // A key longer than any known one by far is no typo of one; this also bounds the work.
  if (key.size() > 200) return {};
  const std::string k = AsciiLower(key);
  std::string best;
  std::size_t best_d = SIZE_MAX;
  for (const auto& candidate : known) {
    const std::size_t d = EditDistance(k, AsciiLower(candidate));
    if (d < best_d) best_d = d, best = candidate;
  }
  // One edit in a short key, two in a longer one: more is another word.
  const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(2, best.size() / 4));
  return best_d > 0 && best_d <= allowed ? best : std::string();
}

int64_t ParseInt(const std::string& text) { return TryParseInt(text).value_or(0); }

std::optional<int64_t> TryParseInt(const std::string& text) {
  std::string s = text;
  // YAML scalars and environment values may carry surrounding blanks.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s = s.substr(i);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s = s.substr(2);
    else if (p == 'b') base = 2, s = s.substr(2);
    else if (p == 'o') base = 8, s = s.substr(2);
    else base = 8, s = s.substr(1);
  }
  if (s.empty()) return std::nullopt;
  // Underscores between digits are accepted as separators with a base prefix.
  std::string digits;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] == '_' && base != 10 && j > 0 && j + 1 < s.size() && s[j + 1] != '_') continue;
    digits += s[j];
  }
  unsigned long long magnitude = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (magnitude > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
  }
  if (neg) return magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<YAML::Node> ReadConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  static const char* const kExts[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                      "prop", "hcl",  "dotenv", "env", "ini"};
  fs::path chosen;
  for (const char* ext : kExts) {
    fs::path p = fs::path(dir) / (std::string("config.") + ext);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      chosen = p;
      break;
    }
  }
  if (chosen.empty()) {
    fs::path p = fs::path(dir) / "config";
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      return Error::Of("Config File \"config\" Not Found in \"" + fs::absolute(dir).string() + "\"");
    }
    chosen = p;
  }
  std::ifstream in(chosen, std::ios::binary);
  if (!in) return Error::Of("open " + chosen.string() + ": cannot be read");
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error::Of("read " + chosen.string() + ": cannot be read");
  try {
    YAML::Node root = YAML::Load(buf.str());
    if (root.IsNull() || !root.IsDefined()) return YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) return Error::Of("While parsing config: " + chosen.string() + " is not a mapping");
    return root;
  } catch (const YAML::Exception& e) {
    return Error::Of(std::string("While parsing config: ") + e.what());
  }
}

}  // namespace tarvex::host
