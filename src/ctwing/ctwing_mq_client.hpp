#pragma once
// The subscription client of one model: receives the model's CTWing messages
// from the message-push service until the driver's signal it was made with is
// cancelled.
#include <functional>
#include <memory>
#include <string>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/uplink_services.hpp"

namespace tarvex::ctwing {

class CtWingMqClient {
 public:
  virtual ~CtWingMqClient() = default;

  // Waits until the receive task has ended and the Pulsar client is closed.
  // The receive task ends once the signal the client was made with is
  // cancelled, so callers cancel that signal first. Idempotent.
  virtual void Close() = 0;
};

// Makes a client for one model (NewCtwingMqClient) and starts its receive task
// before it returns. settings are the model's settings as trimmed by the
// configuration pass; modelId names the model in metrics and readiness.
using MqClientFactory = std::function<Result<std::shared_ptr<CtWingMqClient>>(
    const UplinkServices& services, const Cancel& ctx, const std::string& modelId,
    const ModelDriverSettings& settings)>;

// Whether a client made from a would be the one made from b: the settings a
// subscription is built from (tenant, token, topics, and the parse script its
// listener holds) are equal. A reload keeps the client of a model for which
// this holds. Every setting NewCtwingMqClient reads belongs here.
inline bool SameSubscription(const ModelDriverSettings& a, const ModelDriverSettings& b) {
  return a.TenantId == b.TenantId && a.Token == b.Token && a.Topic == b.Topic && a.ParseHandle == b.ParseHandle;
}

}  // namespace tarvex::ctwing
