#include "ctwing/registries.hpp"

namespace tarvex::ctwing {

void Registries::Reset() {
  RTUMap.Clear();
  DeviceCustomID2nodeID.Clear();
  auto clients = CtwingMqClientMap.Drain();
  for (auto& [id, client] : clients) {
    if (client) client->Close();
  }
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
