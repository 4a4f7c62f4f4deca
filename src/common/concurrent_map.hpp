#pragma once
// A map shared by many reader tasks and a few writers. Every lookup and store
// is atomic per entry, and emptying is safe against concurrent lookups: a reader
// sees an entry as it was or no entry at all. Values are copied out, so a value
// that is a shared_ptr stays valid for the reader after the map lets go of it.
//
// The keys are spread over a fixed number of shards, each behind its own
// reader/writer lock, so that lookups of the uplink's many tasks do not queue
// behind one another or behind a configuration pass that is filling the map.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // The value stored under key, if any.
  std::optional<V> Load(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lk(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // Stores value under key, replacing any earlier entry. The replaced value is
  // released after the lock is let go, so its destructor never runs under it.
  void Store(const K& key, V value) {
    Shard& s = shard(key);
    std::optional<V> old;
    {
      std::unique_lock lk(s.mu);
      auto [it, inserted] = s.map.try_emplace(key, std::move(value));
      if (!inserted) {
        old.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }

  // Stores value under key only when the key has no entry yet; true when stored.
  bool StoreIfAbsent(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Removes the entry under key and hands it back; released by the caller,
  // outside the lock.
  std::optional<V> Take(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Empties the map and hands back what it held. Each shard is swapped out under
  // its lock and the entries are destroyed (by the caller) outside of it.
  std::vector<std::pair<K, V>> Drain() {
    std::vector<std::pair<K, V>> out;
    for (Shard& s : shards_) {
      std::unordered_map<K, V, Hash> taken;
      {
        std::unique_lock lk(s.mu);
        taken.swap(s.map);
      }
      for (auto& kv : taken) out.emplace_back(kv.first, std::move(kv.second));
    }
    return out;
  }

  void Clear() { (void)Drain(); }

  // Number of entries; under concurrent stores only a snapshot per shard.
  std::size_t Size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Calls fn(key, value) on a copy of every entry; fn runs outside the locks and
  // may use the map itself.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::vector<std::pair<K, V>> copy;
      {
        std::shared_lock lk(s.mu);
        copy.assign(s.map.begin(), s.map.end());
      }
      for (auto& kv : copy) fn(kv.first, kv.second);
    }
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };

  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace tarvex
