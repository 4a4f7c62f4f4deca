#pragma once
// Which platform command a CTWing command is: the AEP answer names the command
// by its commandId, CTWing's later "commandResponse" messages by the same id as
// taskId, and the platform knows it by its serial number. The table is bounded
// in time (a command lives at most its time-to-live at CTWing) and in size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/metrics.hpp"

namespace tarvex::ctwing {

// What a command's later run logs need.
struct CommandLink {
  std::string serialNo;  // the platform's serial number of the command
  std::string nodeId;
  std::string model;
};

struct CommandLinkLimits {
  // CTWing's default command time-to-live; the driver sends no other.
  std::chrono::milliseconds ttl = std::chrono::seconds(7200);
  std::size_t maxEntries = 100000;
};

class CommandLinks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = CommandLinkLimits;

  // clock: steady time (the real one when empty); evicted (may be null) counts
  // the entries the size bound pushed out.
  explicit CommandLinks(Limits limits = Limits{}, Clock clock = nullptr, metrics::Counter* evicted = nullptr);

  // Links CTWing's command (productId, commandId) to link until the time-to-live
  // has passed; at the size bound the oldest entry makes way. A command
  // remembered again starts a fresh life.
  void Remember(std::string_view productId, std::string_view commandId, CommandLink link);
  // The link of a response's (productId, taskId); none once expired.
  std::optional<CommandLink> Find(std::string_view productId, std::string_view taskId);

  std::size_t Size() const;
  uint64_t Evicted() const;

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point expires;
    CommandLink link;
  };
  std::chrono::steady_clock::time_point Now() const;
  void DropExpired(std::chrono::steady_clock::time_point now);  // mu_ held

  const Limits limits_;
  const Clock clock_;
  metrics::Counter* const evictedCounter_;
  mutable std::mutex mu_;
  // Oldest first: every entry has the same life, so this is also expiry order.
  std::list<Entry> order_;                                             // guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
  uint64_t evicted_ = 0;                                               // guarded by mu_
};

// The product id as the table keys it: the decimal value when it is one
// ("+15114816", 15114816 and "15114816" are one product), else the text.
std::string ProductKey(std::string_view productId);

// The process's table, shared by the command tasks that fill it and the
// subscriptions that read it; its metrics are registered on first use.
CommandLinks& ProcessCommandLinks();

}  // namespace tarvex::ctwing
