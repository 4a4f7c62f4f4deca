#pragma once
// Reads typed settings out of the configuration store, once, at start-up. Each
// module declares its keys and defaults and reads them through one of these in
// its own settings parser; nothing else reads the store by key.
//
// A value this project's settings cannot take is refused with one line naming
// the key, the value and what it accepts (the start then ends with status 2);
// the first refusal is kept.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "host/config/config_store.hpp"

namespace tarvex::host {

class SettingsReader {
 public:
  explicit SettingsReader(const ConfigStore& store) : store_(store) {}

  // The value as the store has it (empty when no source has one).
  std::string Text(const std::string& key) const { return store_.GetString(key); }
  // The same, without blanks around it.
  std::string Trimmed(const std::string& key) const;
  // The store's integer read, for the keys whose handling is fixed that way:
  // text that is no number reads 0.
  int64_t LooseInt(const std::string& key) const { return store_.GetInt(key); }

  // A whole number from min to max; an empty value reads as fallback.
  int64_t Int(const std::string& key, int64_t min, int64_t max, int64_t fallback);
  // An on/off word (on, true, yes, 1 / off, false, no, 0, or empty for off).
  bool Switch(const std::string& key);
  // The same word, or the refusal for a parser that words its own line around it.
  Result<bool> SwitchOf(const std::string& key) const { return ReadSwitch(store_, key); }
  // One of words, compared without case and blanks around it; the word as
  // listed. An empty value reads as the first word.
  std::string Word(const std::string& key, std::initializer_list<const char*> words);

  // A refusal that a module's own parser found (its text is the whole line).
  void Refuse(Error err);
  void Warn(std::string line) { warnings_.push_back(std::move(line)); }

  // The first refusal; empty when every value was taken.
  const Error& failure() const { return failure_; }
  // Every refusal, in the order the values were read.
  const std::vector<Error>& refusals() const { return refusals_; }
  // Lines to log at warning level once the settings are read, in order.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void Refuse(const std::string& key, const std::string& value, const std::string& accepts);

  const ConfigStore& store_;
  Error failure_;
  std::vector<Error> refusals_;
  std::vector<std::string> warnings_;
};

}  // namespace tarvex::host
