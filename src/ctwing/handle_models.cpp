#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/encoding.hpp"
#include "common/log_text.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/merge_tags.hpp"
#include "host/publish/publish_topics.hpp"

namespace tarvex::ctwing {

namespace {

// Trims s in place; most values have nothing to trim and are left as they are.
void Trim(std::string& s) {
  auto maybeSpace = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || u >= 0x80;
  };
  if (s.empty() || (!maybeSpace(s.front()) && !maybeSpace(s.back()))) return;
  s = TrimUnicodeSpace(s);
}

// The pass's log lines, written once the whole document has decoded: a
// document that does not leaves no line but the decode error.
class PassLines {
 public:
  template <class... Args>
  void Add(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    lines_.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
  }
  void WriteTo(spdlog::logger& log) {
    for (const auto& [level, text] : lines_) log.log(level, spdlog::string_view_t(text));
    lines_.clear();
  }

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// Builds the device table from the document as it is decoded: each model is
// validated when its members are read, each of its devices as it comes.
class TableBuilder final : public ConfigVisitor {
 public:
  TableBuilder(DeviceTable& table, PassLines& lines) : table_(table), lines_(lines) {}

  std::vector<PendingClient>& clients() { return clients_; }

  void OnModel(model& m, bool hasDevices) override {
    accepted_ = false;
    ModelDriverSettings& s = m.ModelInfo.Settings;
    name_ = m.Name;
    if (!hasDevices) return lines_.Add(spdlog::level::err, "模型[{}]资产数为0", m.Name);
    Trim(s.TenantId);
    if (s.TenantId.empty()) return lines_.Add(spdlog::level::err, "模型[{}]未配置TenantId", m.Name);
    Trim(s.Token);
    if (s.Token.empty()) return lines_.Add(spdlog::level::err, "模型[{}]未配置Token", m.Name);
    Trim(s.Topic);
    if (s.Topic.empty()) return lines_.Add(spdlog::level::err, "模型[{}]未配置Topics", m.Name);
    Trim(s.ProductId);
    if (s.ProductId.empty()) lines_.Add(spdlog::level::warn, "模型[{}]未配置产品ID", m.Name);
    Trim(s.MasterKey);
    if (s.MasterKey.empty()) lines_.Add(spdlog::level::warn, "模型[{}]未配置Master-APIkey", m.Name);
    Trim(s.Operator);
    if (s.Operator.empty()) lines_.Add(spdlog::level::warn, "模型[{}]未配置操作者", m.Name);

    // One client per model id: a model listed twice keeps the first one's client.
    if (pendingIds_.insert(m.ID).second) {
      clients_.push_back(PendingClient{m.ID, s});
    }
    accepted_ = true;
    modelId_ = m.ID;
    settings_ = std::make_shared<const ModelDriverSettings>(std::move(s));
    modelTags_ = std::move(m.ModelInfo.Tags);
    modelList_.reset();
  }

  void OnDevice(NodeInfo& n) override {
    if (!accepted_) return;
    // The node id becomes a level of the device's MQTT topics: the broker
    // drops a client that publishes to a topic it refuses.
    if (host::CheckTopicLevel(n.ID)) {
      return lines_.Add(spdlog::level::err, "资产[{}]的ID[{}]不能作为消息主题的一部分,已跳过", n.Name,
                        EscapeForLog(n.ID));
    }
    NodeDriverSettings& ns = n.NodeDeviceSetting.Settings;
    Trim(ns.DeviceCustomID);
    if (ns.DeviceCustomID.empty()) return lines_.Add(spdlog::level::err, "资产[{}]未配置设备标识", n.Name);
    Trim(ns.CtwingDeviceID);
    if (ns.CtwingDeviceID.empty()) lines_.Add(spdlog::level::warn, "资产[{}]未配置天翼云平台设备ID", n.Name);
    Trim(ns.DeviceProtoID);
    if (ns.DeviceProtoID.empty()) lines_.Add(spdlog::level::warn, "资产[{}]未配置自定义设备协议标识", n.Name);

    auto rtu = std::make_shared<RTU>();
    rtu->ModelId = modelId_;
    rtu->NodeId = std::move(n.ID);
    rtu->ModelDriverSettings = settings_;
    rtu->NodeDriverSettings = std::move(ns);
    std::vector<Tag>& nodeTags = n.NodeDeviceSetting.Tags;
    if (!nodeTags.empty()) {
      auto list = std::make_shared<const TagList>(modelTags_.empty() ? std::move(nodeTags)
                                                                     : MergeTags(modelTags_, nodeTags));
      WarnUndecodable(*list, rtu->NodeId);
      rtu->Tags = std::move(list);
    } else {
      // Shared by the model's devices without tags of their own.
      if (!modelList_) {
        modelList_ = std::make_shared<const TagList>(modelTags_);
        WarnUndecodable(*modelList_, rtu->NodeId);
      }
      rtu->Tags = modelList_;
    }
    table_.Add(std::move(rtu));
  }

  void OnModelEnd(std::size_t count) override {
    if (accepted_) lines_.Add(spdlog::level::info, "模型[{}]设备总数: {}", name_, count);
  }

 private:
  // A tag without a valid form is reported once per device list it is in, with
  // the text publishing gives it; its values are left out of every point.
  void WarnUndecodable(const TagList& tags, const std::string& nodeId) {
    for (const Tag& t : tags) {
      if (!t.Decoded) lines_.Add(spdlog::level::warn, "资产 [{}] 数据点序列化tag结构体错误: {}", nodeId, t.Error);
    }
  }

  DeviceTable& table_;
  PassLines& lines_;
  std::vector<PendingClient> clients_;
  std::unordered_set<std::string> pendingIds_;

  // The model whose devices come now.
  bool accepted_ = false;
  std::string modelId_;
  std::string name_;
  // One copy of its settings shared by all its devices: its scripts alone are
  // kilobytes, times every device.
  std::shared_ptr<const ModelDriverSettings> settings_;
  std::vector<Tag> modelTags_;
  std::shared_ptr<const TagList> modelList_;
};

}  // namespace

Error DriverTarvex::handleModels(const std::string& document) {
  return configurationPass(document, /*fresh=*/false);
}

Error DriverTarvex::configurationPass(const std::string& document, bool fresh) {
  Registries& reg = *registries_;
  // Decided before anything changes: the whole table and the list of accepted
  // models are built first. The table is published at once, and the
  // subscriptions come after it, so that no report is handled against a table
  // without its devices.
  auto table = fresh ? std::make_shared<DeviceTable>() : std::make_shared<DeviceTable>(*reg.Table());
  // A device takes 160 bytes of the document or more: room for that many
  // spares the growing maps their rehashing (a tenth of a million-device pass).
  const std::size_t roomFor = document.size() / 160;
  table->RTUMap.Reserve(roomFor);
  table->DeviceCustomID2nodeID.Reserve(roomFor);
  PassLines lines;
  TableBuilder builder(*table, lines);
  if (Error err = DecodeConfig(document, builder)) {
    std::ostream& out = out_ ? *out_ : std::cout;
    out << "解析models配置错误: " << err.message() << std::endl;
    return err;
  }

  std::optional<UplinkServices> services;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (services_) services.emplace(*services_);
  }
  if (!services) return Error::Of("driver not started");
  std::lock_guard<std::mutex> pass(passMu_);
  lines.WriteTo(*services->logger.GetLogger());
  reg.Publish(std::move(table));
  applyClients(*services, builder.clients(), fresh);
  return Error();
}

void DriverTarvex::applyClients(const UplinkServices& services, std::vector<PendingClient>& clients, bool fresh) {
  Registries& reg = *registries_;
  std::optional<Cancel> ctx = CurrentSignal();
  auto log = services.logger.GetLogger();
  // Replaced and removed clients, closed once every new one is made.
  std::vector<std::pair<std::shared_ptr<CtWingMqClient>, std::optional<Cancel>>> retired;
  auto retire = [&](const std::string& id) {
    std::optional<Cancel> signal;
    if (auto it = subscribed_.find(id); it != subscribed_.end()) {
      signal = it->second.signal;
      subscribed_.erase(it);
    }
    if (auto old = reg.CtwingMqClientMap.Take(id)) retired.emplace_back(std::move(*old), std::move(signal));
  };

  std::set<std::string> listed;
  for (PendingClient& p : clients) {
    listed.insert(p.modelId);
    auto it = subscribed_.find(p.modelId);
    const bool live = it != subscribed_.end() && !it->second.signal.cancelled() &&
                      reg.CtwingMqClientMap.Contains(p.modelId);
    // A repeated start keeps every live client; a reload only those whose
    // subscription would be made the same.
    if (live && (!fresh || SameSubscription(it->second.settings, p.settings))) continue;
    Cancel signal = ctx ? ctx->Child() : root_.Child();
    Result<std::shared_ptr<CtWingMqClient>> client =
        newMqClient_ ? newMqClient_(services, signal, p.modelId, p.settings)
                     : Error::Of("no subscription client factory");
    // The old client (its settings changed, or it had ended) is let go only now
    // that its successor is made.
    retire(p.modelId);
    if (client.ok() && client.value()) {
      reg.CtwingMqClientMap.Store(p.modelId, std::move(client.value()));
      subscribed_.insert_or_assign(p.modelId, Subscribed{std::move(p.settings), std::move(signal)});
    } else {
      signal.cancel();
      log->error("创建天翼云消息接收客户端失败,TenantId:{}", p.settings.TenantId);
    }
  }

  std::vector<std::string> removed;
  if (fresh) {
    std::vector<std::string> unlisted;
    reg.CtwingMqClientMap.ForEach([&](const std::string& id, const auto&) {
      if (listed.count(id) == 0) unlisted.push_back(id);
    });
    for (const auto& [id, sub] : subscribed_) {
      if (listed.count(id) == 0) unlisted.push_back(id);
    }
    for (const std::string& id : unlisted) retire(id);
    removed = std::move(unlisted);
    for (const std::string& id : models_) {
      if (listed.count(id) == 0) removed.push_back(id);
    }
    models_ = std::move(listed);
  } else {
    models_.merge(listed);
  }

  for (auto& [client, signal] : retired) {
    if (signal) signal->cancel();
    if (client) client->Close();
  }
  retired.clear();
  // A model the configuration no longer has leaves the metrics page.
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  for (const std::string& id : removed) ForgetModel(id);
  if (subscribedModels_) subscribedModels_->Configured(std::vector<std::string>(models_.begin(), models_.end()));
}

}  // namespace tarvex::ctwing
