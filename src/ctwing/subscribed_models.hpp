#pragma once
// Which models have their subscription up, for the readiness check "models":
// ready when every model with a subscription client is subscribed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex::ctwing {

class SubscribedModels {
 public:
  // A model's flag, false until its subscription is up; the model counts for
  // readiness until the last copy of the flag is gone (its client closed).
  std::shared_ptr<std::atomic<bool>> Add(const std::string& model);
  // Empty when ready, else "not subscribed: " and the model ids.
  std::string NotReady();
  // "models: N subscribed, M waiting"; empty while no model has a client.
  std::string Summary();

 private:
  struct Entry {
    std::string model;
    std::weak_ptr<std::atomic<bool>> flag;
  };
  void dropClosed();  // with mu_ held: forgets models whose client is gone
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// The process's instance; registers the readiness check on first use.
SubscribedModels& ProcessSubscribedModels();

}  // namespace tarvex::ctwing
