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
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/concurrent_map.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/ctwing_mq_client.hpp"

namespace tarvex::ctwing {

// Settings with every field empty, shared; what an RTU holds until it is given its model's.
std::shared_ptr<const ModelDriverSettings> EmptyModelSettings();

// A device's effective tags, each decoded once. One list is shared by every
// device that has the same one (a model's devices without tags of their own).
using TagList = std::vector<Tag>;
// The empty list, shared; what an RTU holds until it is given its tags.
std::shared_ptr<const TagList> EmptyTags();

// The runtime record of one accepted device. Built once and never changed;
// shared, so a task that looked it up keeps it valid across a reload.
struct RTU {
  std::string ModelId;
  std::string NodeId;
  // The model's settings (validated fields trimmed), one copy shared by all of
  // the model's devices: its scripts alone are kilobytes, times every device.
  std::shared_ptr<const ::tarvex::ctwing::ModelDriverSettings> ModelDriverSettings = EmptyModelSettings();
  ::tarvex::ctwing::NodeDriverSettings NodeDriverSettings;    // all three trimmed
  std::shared_ptr<const TagList> Tags = EmptyTags();          // the effective tag list; never null
};

// Texts stored once, packed into blocks; a copy shares the blocks it was made
// with and adds new texts to blocks of its own. The texts live as long as any
// copy that holds their block.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena& o);  // shares o's blocks, writes to new ones
  TextArena& operator=(const TextArena& o);
  TextArena(TextArena&&) = default;
  TextArena& operator=(TextArena&&) = default;

  std::string_view Add(std::string_view text);

 private:
  std::vector<std::shared_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // where the next text goes in the block being filled
  std::size_t free_ = 0;  // room left there
};

// A map with text keys that is filled while its table is built and only read
// once published. Its texts are views, not a string each: into the RTUs of its
// table (a key that is the node id of the RTU stored with it, and the entries
// DeviceTable::Add makes), or into the map's arena for any other text. An RTU
// that a later one replaces is kept as long as the map, for the views into it.
// A million devices take about 100 MB less so.
template <class V>
class TableMap {
 public:
  std::optional<V> Load(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  const V* Find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Contains(std::string_view key) const { return map_.count(key) != 0; }
  std::size_t Size() const { return map_.size(); }
  // f(std::string_view key, const V& value) for each entry, in no order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [k, v] : map_) f(k, v);
  }
  // Adds or replaces; only while the table is being built.
  void Store(std::string_view key, V value) {
    if constexpr (std::is_same_v<V, std::string_view>) {
      value = texts_.Add(value);
    } else {
      if (value && value->NodeId == key) {
        const std::string_view id = value->NodeId;
        return Put(id, std::move(value));
      }
    }
    auto it = map_.find(key);
    Put(it == map_.end() ? texts_.Add(key) : it->first, std::move(value));
  }
  void Reserve(std::size_t n) { map_.reserve(n); }

 private:
  friend struct DeviceTable;
  // Adds or replaces with a key (and a text value) that live as long as the map.
  void Put(std::string_view key, V value) {
    auto [it, added] = map_.try_emplace(key, value);
    if (added) return;
    if constexpr (std::is_same_v<V, std::shared_ptr<const RTU>>) {
      if (it->second) replaced_.push_back(std::move(it->second));
    }
    it->second = std::move(value);
  }

  std::unordered_map<std::string_view, V> map_;
  TextArena texts_;
  std::vector<V> replaced_;  // RTUs replaced under their key, for the views into them
};

// One configuration's devices.
struct DeviceTable {
  // node id -> the device's RTU
  TableMap<std::shared_ptr<const RTU>> RTUMap;
  // trimmed deviceCustomID -> node id
  TableMap<std::string_view> DeviceCustomID2nodeID;
  // Registers rtu under its node id and its node id under its custom id, both
  // entries viewing rtu's own texts.
  void Add(std::shared_ptr<const RTU> rtu);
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
  // client made before it still takes messages after it.
  void Reset();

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

}  // namespace tarvex::ctwing
