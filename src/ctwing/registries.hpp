#pragma once
// The device table read by the uplink and the command path, and the registry
// of subscription clients. The configuration pass builds a whole table and
// publishes it at once; a report or command works against the table it took.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/concurrent_map.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/ctwing_mq_client.hpp"
#include "host/point_publisher.hpp"

namespace tarvex::ctwing {

// Settings with every field empty, shared; what an RTU holds until it is given its model's.
std::shared_ptr<const ModelDriverSettings> EmptyModelSettings();

// The runtime record of one accepted device. Built once and never changed;
// shared, so a task that looked it up keeps it valid across a reload.
struct RTU {
  std::string ModelId;
  std::string NodeId;
  // The model's settings (validated fields trimmed), one copy shared by all of
  // the model's devices: its scripts alone are kilobytes, times every device.
  std::shared_ptr<const ::tarvex::ctwing::ModelDriverSettings> ModelDriverSettings = EmptyModelSettings();
  ::tarvex::ctwing::NodeDriverSettings NodeDriverSettings;    // all three trimmed
  std::vector<Tag> Tags;                                      // the effective tag list
  // Tags[i] decoded once for point publishing; null where it cannot be (the
  // configuration pass reported it). Shorter than Tags only in records built
  // by hand, whose missing entries are decoded when published.
  std::vector<std::shared_ptr<const host::Tag>> DecodedTags;
};

// A map that is filled while its table is built and only read once published.
template <class K, class V>
class TableMap {
 public:
  std::optional<V> Load(const K& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  const V* Find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Contains(const K& key) const { return map_.count(key) != 0; }
  std::size_t Size() const { return map_.size(); }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [k, v] : map_) f(k, v);
  }
  // Adds or replaces; only while the table is being built.
  void Store(const K& key, V value) { map_.insert_or_assign(key, std::move(value)); }
  void Reserve(std::size_t n) { map_.reserve(n); }
  const std::unordered_map<K, V>& items() const { return map_; }

 private:
  std::unordered_map<K, V> map_;
};

// One configuration's devices.
struct DeviceTable {
  // node id -> the device's RTU
  TableMap<std::string, std::shared_ptr<const RTU>> RTUMap;
  // trimmed deviceCustomID -> node id
  TableMap<std::string, std::string> DeviceCustomID2nodeID;
};

class Registries {
 public:
  Registries();

  // The current device table; never null.
  std::shared_ptr<const DeviceTable> Table() const {
    std::lock_guard<std::mutex> lk(tableMu_);
    return table_;
  }
  // Makes table the current one.
  void Publish(std::shared_ptr<const DeviceTable> table);

  // model id -> the model's subscription client
  ConcurrentMap<std::string, std::shared_ptr<CtWingMqClient>> CtwingMqClientMap;

  // Publishes an empty table and empties CtwingMqClientMap. The removed
  // clients are closed afterwards, outside the map: the caller has already
  // cancelled their signal, and waiting for their receive tasks here means no
  // client made before a reload still takes messages after it.
  void Reset();
  // Only the client part of Reset; the table stays until the next is published.
  // The ids of the models whose clients were removed.
  std::vector<std::string> ResetClients();

 private:
  // A lock around a pointer copy rather than std::atomic<std::shared_ptr>: the
  // standard library of this toolchain (GCC 12) releases that one's inner lock
  // with relaxed order after reading the pointer, a data race by the memory
  // model that ThreadSanitizer reports. The copy takes tens of nanoseconds.
  mutable std::mutex tableMu_;
  std::shared_ptr<const DeviceTable> table_;  // guarded by tableMu_
};

// Publishes a copy of the current table changed by edit: for registering
// devices by hand (tests, tools); the configuration pass builds whole tables.
void EditTable(Registries& reg, const std::function<void(DeviceTable&)>& edit);

// The process-wide registries.
Registries& GlobalRegistries();

}  // namespace tarvex::ctwing
