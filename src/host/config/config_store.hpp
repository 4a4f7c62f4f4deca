#pragma once
// The process configuration: flag, environment, ./etc/config.* and built-in
// defaults, in that order. Filled once at start-up, then only read.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.hpp"

namespace tarvex::host {

class ConfigStore {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  ConfigStore();  // environment from the process
  explicit ConfigStore(EnvLookup env);

  void SetDefault(const std::string& key, const std::string& value);
  // A key the program reads that has no built-in default (it is known all the same).
  void DeclareKey(const std::string& key);
  // A flag that stood on the command line; it beats every other source.
  void SetFlag(const std::string& key, const std::string& value);
  void SetFile(YAML::Node root);

  // Text read; empty when no source has a value.
  std::string GetString(const std::string& key) const;
  // Integer read: base prefix 0x / leading 0; text that does not parse reads 0.
  int64_t GetInt(const std::string& key) const;
  // Whether any source has a value.
  bool IsSet(const std::string& key) const;

  // Every key the program reads (those with a default and those declared), as
  // first written there, sorted case-insensitively.
  std::vector<std::string> KnownKeys() const;

  struct UnknownKey {
    std::string key;         // as written in the file, its levels joined by dots
    std::string suggestion;  // the known key it probably meant, or empty
  };
  // The file's keys that no read will find, in file order. Only the file can hold
  // them: the environment is the whole process environment (PATH, HOME, ...) and
  // is only ever asked for the names of known keys, and the one flag is checked
  // by the command-line parser.
  std::vector<UnknownKey> UnknownFileKeys() const;
  // The file's keys written more than once (also once nested and once dotted,
  // or in two cases), as first met twice, in file order: only one of them is read.
  std::vector<std::string> DuplicateFileKeys() const;

 private:
  std::optional<std::string> Find(const std::string& key) const;
  std::optional<std::string> FromFile(const std::string& key) const;

  EnvLookup env_;
  std::map<std::string, std::string> flags_;     // lower-case keys
  std::map<std::string, std::string> defaults_;  // lower-case keys
  std::map<std::string, std::string> known_;     // lower-case key -> as first written
  YAML::Node file_;
};

// An on/off word: on, true, yes, 1 / off, false, no, 0 or empty (any case,
// spaces around ignored); nothing for any other word.
std::optional<bool> ParseSwitch(std::string_view text);
// The setting key as such a word; any other word is an error naming the key.
Result<bool> ReadSwitch(const ConfigStore& config, const std::string& key);

// Integer syntax of the store: optional sign, "0x"/"0X" hexadecimal, "0b" binary,
// "0o" or a leading "0" octal, else decimal; anything else is 0.
int64_t ParseInt(const std::string& text);
// The same syntax; nothing when the text is no such integer (or is empty).
std::optional<int64_t> TryParseInt(const std::string& text);

// Finds ./etc/config.<ext> (json, toml, yaml, yml, properties, props, prop, hcl,
// dotenv, env, ini, then plain "config") below dir and parses it as YAML.
Result<YAML::Node> ReadConfigFile(const std::string& dir);

// The known key closest to key (case-insensitive edit distance, a swap of two
// neighbours counting as one edit) when it is close enough to be a typo of it.
std::string ClosestKey(const std::string& key, const std::vector<std::string>& known);

}  // namespace tarvex::host
