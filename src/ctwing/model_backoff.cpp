#include "ctwing/model_backoff.hpp"

#include <algorithm>
#include <utility>

#include "common/log_text.hpp"
#include "common/steady_millis.hpp"

namespace tarvex::ctwing {

ModelBackoff::ModelBackoff(Options o) : o_(std::move(o)), backoff_(o_.backoffSteps) {
  std::lock_guard<std::mutex> lk(mu_);
  Show();
}

int64_t ModelBackoff::Now() const {
  return o_.steadyMillis ? o_.steadyMillis() : SteadyMillis();
}

void ModelBackoff::Succeeded() {
  const int64_t now = Now();
  // Written once a millisecond at most: every completion thread passes here.
  if (o_.health && o_.health->lastSuccessMs.load(std::memory_order_relaxed) != now) {
    o_.health->lastSuccessMs.store(now, std::memory_order_relaxed);
  }
  // The usual case takes no lock: nothing has failed since the last success.
  if (!backingOff_.load(std::memory_order_acquire) && inARow_.load(std::memory_order_relaxed) == 0) return;
  std::function<void()> resume;
  {
    std::lock_guard<std::mutex> lk(mu_);
    inARow_.store(0, std::memory_order_relaxed);
    streakStartMs_ = -1;
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    backingOff_.store(false, std::memory_order_release);
    ++episode_;
    probeDue_ = false;
    backoff_.Reset();
    resume = std::move(resume_);
    Show();
  }
  if (o_.log) o_.log->info("模型[{}]的消息处理已恢复,恢复接收消息", EscapeForLog(o_.model));
  if (resume) resume();
}

void ModelBackoff::FailedTransiently(const std::string& cause) {
  if (!o_.schedule || !o_.health) return;
  const int64_t now = Now();
  bool entered = false;
  std::string why;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (inARow_.fetch_add(1, std::memory_order_relaxed) == 0) streakStartMs_ = now;
    cause_ = cause;
    if (backingOff_.load(std::memory_order_relaxed) || inARow_.load(std::memory_order_relaxed) < o_.failuresInARow) {
      return;
    }
    // Only trouble of this model's own: some report succeeded since its run of
    // failures began, and this model has had none since.
    if (o_.health->lastSuccessMs.load(std::memory_order_relaxed) < streakStartMs_) return;
    backingOff_.store(true, std::memory_order_release);
    ++episode_;
    probeDue_ = false;
    entered = true;
    why = cause_;
    Show();
  }
  if (entered) {
    if (o_.log) {
      o_.log->warn("模型[{}]的消息处理连续{}次失败而其他模型正常,暂停接收消息并按退避重试探测,原因:{}",
                   EscapeForLog(o_.model), o_.failuresInARow, EscapeForLog(why));
    }
    ScheduleProbe();
  }
}

void ModelBackoff::ScheduleProbe() {
  std::chrono::milliseconds delay;
  uint64_t episode;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    delay = backoff_.Next(rng_);
    episode = episode_;
  }
  std::weak_ptr<ModelBackoff> weak = weak_from_this();
  o_.schedule(delay, [weak, episode] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (self->episode_ != episode) return;
    }
    self->Probe();
  });
}

void ModelBackoff::Probe() {
  std::function<void()> resume;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    probeDue_ = true;
    resume = std::move(resume_);
  }
  if (resume) resume();
  // The next probe follows on the schedule whatever this one meets: a message
  // that ends without a script call tells nothing, and must not stop probing.
  ScheduleProbe();
}

bool ModelBackoff::Admit(std::function<void()> resume) {
  if (!backingOff_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lk(mu_);
  if (!backingOff_.load(std::memory_order_relaxed)) return true;
  if (probeDue_) {
    probeDue_ = false;
    return true;
  }
  resume_ = std::move(resume);
  return false;
}

void ModelBackoff::SetWaitingForShare(bool waiting) {
  // At the bound this flips with every message: only a change takes the lock.
  if (waiting_.exchange(waiting, std::memory_order_relaxed) == waiting) return;
  std::lock_guard<std::mutex> lk(mu_);
  Show();
}

ModelState ModelBackoff::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (backingOff_.load(std::memory_order_relaxed)) return ModelState::kBackingOff;
  return waiting_.load(std::memory_order_relaxed) ? ModelState::kWaiting : ModelState::kFlowing;
}

void ModelBackoff::Show() {
  const ModelState s = backingOff_.load(std::memory_order_relaxed) ? ModelState::kBackingOff
                       : waiting_.load(std::memory_order_relaxed)   ? ModelState::kWaiting
                                                                    : ModelState::kFlowing;
  for (std::size_t i = 0; i < o_.gauges.size(); ++i) {
    if (o_.gauges[i]) o_.gauges[i]->Set(i == static_cast<std::size_t>(s) ? 1 : 0);
  }
}

void BackingOffModels::Add(const std::shared_ptr<ModelBackoff>& model) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(models_, [](const std::weak_ptr<ModelBackoff>& w) { return w.expired(); });
  models_.push_back(model);
}

std::string BackingOffModels::Notice() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& w : models_) {
      if (auto m = w.lock(); m && m->backingOff()) names.push_back(m->model());
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = "backing off: ";
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

BackingOffModels& ProcessBackingOffModels() {
  static BackingOffModels* models = [] {
    auto* m = new BackingOffModels;  // lives as long as the process's readiness checks
    metrics::ProcessReadiness().AddNotice("models", [m] { return m->Notice(); });
    return m;
  }();
  return *models;
}

}  // namespace tarvex::ctwing
