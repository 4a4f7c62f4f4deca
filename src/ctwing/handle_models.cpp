#include <iostream>
#include <memory>
#include <ostream>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/log_text.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/merge_tags.hpp"
#include "ctwing/uplink_handler.hpp"
#include "host/publish_topics.hpp"

namespace tarvex::ctwing {
namespace {

using DecodedTags = std::vector<std::shared_ptr<const host::Tag>>;

// Each tag decoded once, as point publishing reads it. A tag that cannot be
// decoded is reported here, once, with the text publishing used for it, and
// its values are left out of every point.
DecodedTags DecodeTags(const std::vector<Tag>& tags, const std::string& nodeId, spdlog::logger& log) {
  DecodedTags out;
  out.reserve(tags.size());
  for (const Tag& t : tags) {
    const nlohmann::json j = TagForPoint(t);
    if (Error err = json::CheckEncodable(j)) {
      log.warn("资产 [{}] 数据点序列化错误: {}", nodeId, err.message());
      out.push_back(nullptr);
      continue;
    }
    auto decoded = host::DecodeTag(j);
    if (!decoded.ok()) {
      log.warn("资产 [{}] 数据点序列化tag结构体错误: {}", nodeId, decoded.error().message());
      out.push_back(nullptr);
      continue;
    }
    out.push_back(std::make_shared<const host::Tag>(std::move(decoded.value())));
  }
  return out;
}


}  // namespace

Error DriverTarvex::handleModels(const std::string& document) {
  return configurationPass(document, /*fresh=*/false);
}

Error DriverTarvex::configurationPass(const std::string& document, bool fresh) {
  auto decoded = DecodeConfig(document);
  if (!decoded.ok()) {
    std::ostream& out = out_ ? *out_ : std::cout;
    out << "解析models配置错误: " << decoded.error().message() << std::endl;
    // A reload that cannot be read leaves no devices, as an emptied registry would.
    if (fresh) registries_->Publish(nullptr);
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

  // The whole table is built first and published at once; the subscriptions
  // come after it, so that no report is handled against a table without its
  // devices.
  auto table = fresh ? std::make_shared<DeviceTable>() : std::make_shared<DeviceTable>(*reg.Table());
  struct PendingClient {
    std::string modelId;
    ModelDriverSettings settings;
  };
  std::vector<PendingClient> clients;
  std::unordered_set<std::string> pendingIds;

  for (model& m : decoded.value()) {
    ModelDriverSettings& s = m.ModelInfo.Settings;
    if (m.NodeInfos.empty()) {
      log->error("模型[{}]资产数为0", m.Name);
      continue;
    }
    s.TenantId = TrimUnicodeSpace(s.TenantId);
    if (s.TenantId.empty()) {
      log->error("模型[{}]未配置TenantId", m.Name);
      continue;
    }
    s.Token = TrimUnicodeSpace(s.Token);
    if (s.Token.empty()) {
      log->error("模型[{}]未配置Token", m.Name);
      continue;
    }
    s.Topic = TrimUnicodeSpace(s.Topic);
    if (s.Topic.empty()) {
      log->error("模型[{}]未配置Topics", m.Name);
      continue;
    }
    s.ProductId = TrimUnicodeSpace(s.ProductId);
    if (s.ProductId.empty()) log->warn("模型[{}]未配置产品ID", m.Name);
    s.MasterKey = TrimUnicodeSpace(s.MasterKey);
    if (s.MasterKey.empty()) log->warn("模型[{}]未配置Master-APIkey", m.Name);
    s.Operator = TrimUnicodeSpace(s.Operator);
    if (s.Operator.empty()) log->warn("模型[{}]未配置操作者", m.Name);

    // One client per model id: a model listed twice keeps the first one's client.
    if (!reg.CtwingMqClientMap.Contains(m.ID) && pendingIds.insert(m.ID).second) {
      clients.push_back(PendingClient{m.ID, s});
    }

    const auto modelSettings = std::make_shared<const ModelDriverSettings>(s);
    const std::vector<Tag>& modelTags = m.ModelInfo.Tags;
    std::optional<DecodedTags> modelDecoded;  // shared by the devices without tags of their own
    for (NodeInfo& n : m.NodeInfos) {
      // The node id becomes a level of the device's MQTT topics: the broker
      // drops a client that publishes to a topic it refuses.
      if (host::CheckTopicLevel(n.ID)) {
        log->error("资产[{}]的ID[{}]不能作为消息主题的一部分,已跳过", n.Name, EscapeForLog(n.ID));
        continue;
      }
      NodeDriverSettings& ns = n.NodeDeviceSetting.Settings;
      ns.DeviceCustomID = TrimUnicodeSpace(ns.DeviceCustomID);
      if (ns.DeviceCustomID.empty()) {
        log->error("资产[{}]未配置设备标识", n.Name);
        continue;
      }
      ns.CtwingDeviceID = TrimUnicodeSpace(ns.CtwingDeviceID);
      if (ns.CtwingDeviceID.empty()) log->warn("资产[{}]未配置天翼云平台设备ID", n.Name);
      ns.DeviceProtoID = TrimUnicodeSpace(ns.DeviceProtoID);
      if (ns.DeviceProtoID.empty()) log->warn("资产[{}]未配置自定义设备协议标识", n.Name);

      const std::vector<Tag>& nodeTags = n.NodeDeviceSetting.Tags;
      auto rtu = std::make_shared<RTU>();
      rtu->ModelId = m.ID;
      rtu->NodeId = n.ID;
      rtu->ModelDriverSettings = modelSettings;
      rtu->NodeDriverSettings = ns;
      if (!nodeTags.empty() && !modelTags.empty()) {
        rtu->Tags = MergeTags(modelTags, nodeTags);
        rtu->DecodedTags = DecodeTags(rtu->Tags, n.ID, *log);
      } else if (!nodeTags.empty()) {
        rtu->Tags = nodeTags;
        rtu->DecodedTags = DecodeTags(rtu->Tags, n.ID, *log);
      } else {
        rtu->Tags = modelTags;
        if (!modelDecoded) modelDecoded = DecodeTags(modelTags, n.ID, *log);
        rtu->DecodedTags = *modelDecoded;
      }
      std::string nodeId = n.ID;
      table->RTUMap.Store(nodeId, std::shared_ptr<const RTU>(std::move(rtu)));
      table->DeviceCustomID2nodeID.Store(ns.DeviceCustomID, std::move(nodeId));
    }
    log->info("模型[{}]设备总数: {}", m.Name, m.NodeInfos.size());
  }
  reg.Publish(std::move(table));

  for (PendingClient& p : clients) {
    if (reg.CtwingMqClientMap.Contains(p.modelId)) continue;
    Result<std::shared_ptr<CtWingMqClient>> client =
        newMqClient_ ? newMqClient_(*app, *ctx, p.modelId, p.settings) : Error::Of("no subscription client factory");
    if (client.ok() && client.value()) {
      reg.CtwingMqClientMap.Store(p.modelId, std::move(client.value()));
    } else {
      log->error("创建天翼云消息接收客户端失败,TenantId:{}", p.settings.TenantId);
    }
  }
  return Error();
}

}  // namespace tarvex::ctwing
