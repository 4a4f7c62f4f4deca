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

Registries& GlobalRegistries() {
  static Registries registries;
  return registries;
}

}  // namespace tarvex::ctwing
