#include "ctwing/registries.hpp"

namespace tarvex::ctwing {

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
  ResetClients();
}

std::vector<std::string> Registries::ResetClients() {
  auto clients = CtwingMqClientMap.Drain();
  std::vector<std::string> ids;
  ids.reserve(clients.size());
  for (auto& [id, client] : clients) {
    if (client) client->Close();
    ids.push_back(id);
  }
  return ids;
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

Registries& GlobalRegistries() {
  static Registries registries;
  return registries;
}

}  // namespace tarvex::ctwing
