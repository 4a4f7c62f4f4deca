#pragma once
// Which models have their subscription up, for the readiness check "models":
// ready when every configured model with a subscription client is subscribed,
// and not while the configuration in force has no model at all.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex::ctwing {

class SubscribedModels {
 public:
  // A model's flag, false until its subscription is up; the model counts for
  // readiness until the last copy of the flag is gone (its client closed). A
  // model's newest client is the one that counts: while a replaced one closes,
  // its flag is not looked at.
  std::shared_ptr<std::atomic<bool>> Add(const std::string& model);
  // The models of the configuration now in force: clients of other models no
  // longer count, even while they close. Before the first call no model is
  // expected.
  void Configured(const std::vector<std::string>& models);
  // Empty when ready, else "no model configured", or "not subscribed: " and
  // the model ids.
  std::string NotReady();
  // "models: N subscribed, M waiting"; empty while no model has a client.
  std::string Summary();
  // Whether flag is its model's newest client's (false once a newer client
  // of the model was added, or the model left the configuration).
  bool Newest(const std::string& model, const std::shared_ptr<std::atomic<bool>>& flag);

 private:
  struct Entry {
    std::string model;
    std::weak_ptr<std::atomic<bool>> flag;
  };
  // With mu_ held: forgets clients that are gone or no longer count; the
  // entries left are one per model, its newest.
  void dropClosed();
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_, oldest first
  bool configured_ = false;     // guarded by mu_
  std::size_t models_ = 0;      // guarded by mu_: how many the configuration has
};

// The process's instance; registers the readiness check on first use.
SubscribedModels& ProcessSubscribedModels();

}  // namespace tarvex::ctwing
