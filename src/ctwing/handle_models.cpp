#include <iostream>
#include <memory>
#include <ostream>
#include <utility>

#include <spdlog/spdlog.h>

#include "ctwing/config_model.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/merge_tags.hpp"

namespace tarvex::ctwing {

Error DriverTarvex::handleModels(const std::string& document) {
  auto decoded = DecodeConfig(document);
  if (!decoded.ok()) {
    std::ostream& out = out_ ? *out_ : std::cout;
    out << "解析models配置错误: " << decoded.error().message() << std::endl;
    return decoded.error();
  }

  host::App* app = nullptr;
  std::optional<Cancel> ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    app = app_;
    ctx = ctx_;
  }
  if (app == nullptr || !ctx) return Error::Of("driver not started");
  auto log = app->GetLogger();
  Registries& reg = *registries_;

  for (model& m : decoded.value()) {
    ModelDriverSettings& s = m.ModelInfo.Settings;
    if (m.NodeInfos.empty()) {
      log->error("模型[{}]资产数为0", m.Name);
      continue;
    }
    s.TenantId = TrimSpace(s.TenantId);
    if (s.TenantId.empty()) {
      log->error("模型[{}]未配置TenantId", m.Name);
      continue;
    }
    s.Token = TrimSpace(s.Token);
    if (s.Token.empty()) {
      log->error("模型[{}]未配置Token", m.Name);
      continue;
    }
    s.Topic = TrimSpace(s.Topic);
    if (s.Topic.empty()) {
      log->error("模型[{}]未配置Topics", m.Name);
      continue;
    }
    s.ProductId = TrimSpace(s.ProductId);
    if (s.ProductId.empty()) log->warn("模型[{}]未配置产品ID", m.Name);
    s.MasterKey = TrimSpace(s.MasterKey);
    if (s.MasterKey.empty()) log->warn("模型[{}]未配置Master-APIkey", m.Name);
    s.Operator = TrimSpace(s.Operator);
    if (s.Operator.empty()) log->warn("模型[{}]未配置操作者", m.Name);

    // One client per model id: a model listed twice keeps the first one's client.
    if (!reg.CtwingMqClientMap.Contains(m.ID)) {
      Result<std::shared_ptr<CtWingMqClient>> client =
          newMqClient_ ? newMqClient_(*app, *ctx, s) : Error::Of("no subscription client factory");
      if (client.ok() && client.value()) {
        reg.CtwingMqClientMap.Store(m.ID, std::move(client.value()));
      } else {
        log->error("创建天翼云消息接收客户端失败,TenantId:{}", s.TenantId);
      }
    }

    const auto modelSettings = std::make_shared<const ModelDriverSettings>(s);
    const std::vector<Tag>& modelTags = m.ModelInfo.Tags;
    for (NodeInfo& n : m.NodeInfos) {
      NodeDriverSettings& ns = n.NodeDeviceSetting.Settings;
      ns.DeviceCustomID = TrimSpace(ns.DeviceCustomID);
      if (ns.DeviceCustomID.empty()) {
        log->error("资产[{}]未配置设备标识", n.Name);
        continue;
      }
      ns.CtwingDeviceID = TrimSpace(ns.CtwingDeviceID);
      if (ns.CtwingDeviceID.empty()) log->warn("资产[{}]未配置天翼云平台设备ID", n.Name);
      ns.DeviceProtoID = TrimSpace(ns.DeviceProtoID);
      if (ns.DeviceProtoID.empty()) log->warn("资产[{}]未配置自定义设备协议标识", n.Name);

      const std::vector<Tag>& nodeTags = n.NodeDeviceSetting.Tags;
      auto rtu = std::make_shared<RTU>();
      rtu->ModelId = m.ID;
      rtu->NodeId = n.ID;
      rtu->ModelDriverSettings = modelSettings;
      rtu->NodeDriverSettings = ns;
      if (!nodeTags.empty() && !modelTags.empty()) {
        rtu->Tags = MergeTags(modelTags, nodeTags);
      } else if (!nodeTags.empty()) {
        rtu->Tags = nodeTags;
      } else {
        rtu->Tags = modelTags;
      }
      std::string nodeId = n.ID;
      reg.RTUMap.Store(nodeId, std::shared_ptr<const RTU>(std::move(rtu)));
      reg.DeviceCustomID2nodeID.Store(ns.DeviceCustomID, std::move(nodeId));
    }
    log->info("模型[{}]设备总数: {}", m.Name, m.NodeInfos.size());
  }
  return Error();
}

}  // namespace tarvex::ctwing
