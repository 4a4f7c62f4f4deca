#pragma once
// The device registries read by the uplink and the command path, and the
// registry of subscription clients. All three are filled by the configuration
// pass and emptied together by Reset.
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent_map.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/ctwing_mq_client.hpp"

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
};

struct Registries {
  // node id -> the device's RTU
  ConcurrentMap<std::string, std::shared_ptr<const RTU>> RTUMap;
  // trimmed deviceCustomID -> node id
  ConcurrentMap<std::string, std::string> DeviceCustomID2nodeID;
  // model id -> the model's subscription client
  ConcurrentMap<std::string, std::shared_ptr<CtWingMqClient>> CtwingMqClientMap;

  // Empties RTUMap, DeviceCustomID2nodeID and CtwingMqClientMap, one after the
  // other. The removed clients are closed afterwards, outside the maps: the
  // caller has already cancelled their signal, and waiting for their receive
  // tasks here means no client made before a reload still runs after it.
  void Reset();
};

// The process-wide registries.
Registries& GlobalRegistries();

}  // namespace tarvex::ctwing
