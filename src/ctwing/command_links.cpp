#include "ctwing/command_links.hpp"

#include <utility>

#include "ctwing/aep_device_command.hpp"

namespace tarvex::ctwing {

namespace {

std::string Key(std::string_view productId, std::string_view commandId) {
  std::string key = ProductKey(productId);
  key.push_back('\n');  // in neither id
  key.append(commandId);
  return key;
}

}  // namespace

std::string ProductKey(std::string_view productId) {
  auto value = ParseProductId(productId);
  return value.ok() ? std::to_string(value.value()) : std::string(productId);
}

CommandLinks::CommandLinks(Limits limits, Clock clock, metrics::Counter* evicted)
    : limits_(limits), clock_(std::move(clock)), evictedCounter_(evicted) {}

std::chrono::steady_clock::time_point CommandLinks::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void CommandLinks::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void CommandLinks::Remember(std::string_view productId, std::string_view commandId, CommandLink link) {
  std::string key = Key(productId, commandId);
  const auto now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  DropExpired(now);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (limits_.maxEntries == 0) return;
  while (order_.size() >= limits_.maxEntries) {
    index_.erase(order_.front().key);
    order_.pop_front();
    ++evicted_;
    if (evictedCounter_) evictedCounter_->Inc();
  }
  order_.push_back(Entry{key, now + limits_.ttl, std::move(link)});
  index_.emplace(std::move(key), std::prev(order_.end()));
}

std::optional<CommandLink> CommandLinks::Find(std::string_view productId, std::string_view taskId) {
  const std::string key = Key(productId, taskId);
  const auto now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  DropExpired(now);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->link;
}

std::size_t CommandLinks::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return order_.size();
}

uint64_t CommandLinks::Evicted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return evicted_;
}

CommandLinks& ProcessCommandLinks() {
  static CommandLinks& links = [] () -> CommandLinks& {
    auto& r = metrics::Process();
    auto& evicted = r.AddCounter("tarvex_command_links_evicted_total",
                                 "Commands whose link to a serial number made way for newer ones at the size bound.")
                        .Only();
    // Never destroyed: subscriptions and command tasks may still use it while the process ends.
    auto* made = new CommandLinks(CommandLinks::Limits{}, nullptr, &evicted);
    r.AddGaugeFunc("tarvex_command_links", "Commands whose CTWing responses can still be matched to a serial number.",
                   [made] { return static_cast<double>(made->Size()); });
    return *made;
  }();
  return links;
}

}  // namespace tarvex::ctwing
