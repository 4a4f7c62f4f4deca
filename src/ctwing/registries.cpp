#include "ctwing/registries.hpp"

#include <algorithm>
#include <cstring>

namespace tarvex::ctwing {

TextArena::TextArena(const TextArena& o) : blocks_(o.blocks_) {}

TextArena& TextArena::operator=(const TextArena& o) {
  blocks_ = o.blocks_;
  next_ = nullptr;
  free_ = 0;
  return *this;
}

std::string_view TextArena::Add(std::string_view text) {
  if (text.empty()) return {};
  constexpr std::size_t kBlock = 64 * 1024;
  if (text.size() > free_) {
    if (text.size() > kBlock / 4) {
      // A long text gets a block of its own; the current block stays in use.
      blocks_.push_back(std::shared_ptr<char[]>(new char[text.size()]));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return std::string_view(blocks_.back().get(), text.size());
    }
    blocks_.push_back(std::shared_ptr<char[]>(new char[kBlock]));
    next_ = blocks_.back().get();
    free_ = kBlock;
  }
  char* at = next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  free_ -= text.size();
  return std::string_view(at, text.size());
}

void DeviceTable::Add(std::shared_ptr<const RTU> rtu) {
  const RTU& r = *rtu;
  RTUMap.Store(r.NodeId, std::move(rtu));  // holds r from here on
  DeviceCustomID2nodeID.Put(r.NodeDriverSettings.DeviceCustomID, r.NodeId);
}

Registries::Registries() : table_(std::make_shared<const DeviceTable>()) {}

void Registries::Publish(std::shared_ptr<const DeviceTable> table) {
  if (!table) table = std::make_shared<const DeviceTable>();
  {
    std::lock_guard<std::mutex> lk(tableMu_);
    table_.swap(table);
  }
  // The previous table (up to every device of a large configuration) is freed
  // here, outside the lock, unless a report still holds it.
}

void Registries::Reset() {
  Publish(nullptr);
  for (auto& [id, client] : CtwingMqClientMap.Drain()) {
    if (client) client->Close();
  }
}

void EditTable(Registries& reg, const std::function<void(DeviceTable&)>& edit) {
  auto next = std::make_shared<DeviceTable>(*reg.Table());
  edit(*next);
  reg.Publish(std::move(next));
}

std::shared_ptr<const ModelDriverSettings> EmptyModelSettings() {
  static const auto empty = std::make_shared<const ModelDriverSettings>();
  return empty;
}

std::shared_ptr<const TagList> EmptyTags() {
  static const auto empty = std::make_shared<const TagList>();
  return empty;
}

}  // namespace tarvex::ctwing
