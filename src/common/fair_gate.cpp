#include "common/fair_gate.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tarvex {

struct FairGate::State {
  explicit State(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  std::size_t used = 0;
  std::size_t lent = 0;  // places lent and not yet reclaimed
  uint64_t turns = 0;
  // Shares with a queued callback: fewest held first, then longest waiting.
  std::set<std::tuple<std::size_t, uint64_t, Share*>> waiting;
  std::unordered_map<std::string, std::weak_ptr<Share>> named;

  // Hands the free places to the waiters; the callbacks to run, outside the lock.
  void Grant(std::vector<std::function<void()>>& run) {
    while (used < capacity && !waiting.empty()) {
      auto first = waiting.begin();
      Share* s = std::get<2>(*first);
      waiting.erase(first);
      run.push_back(std::move(s->queue_.front()));
      s->queue_.pop_front();
      ++s->held_;
      ++used;
      // Behind the others of its holding: equal shares take turns.
      if (!s->queue_.empty()) {
        s->turn_ = ++turns;
        waiting.emplace(s->held_, s->turn_, s);
      }
    }
  }
};

FairGate::FairGate(std::size_t capacity) : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

std::shared_ptr<FairGate::Share> FairGate::Join(const std::string& key) {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!key.empty()) {
    auto it = state_->named.find(key);
    if (it != state_->named.end()) {
      if (auto s = it->second.lock()) return s;
    }
  }
  std::shared_ptr<Share> s(new Share(state_, key));
  if (!key.empty()) state_->named[key] = s;
  return s;
}

std::size_t FairGate::Capacity() const { return state_->capacity; }

std::size_t FairGate::InUse() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->used;
}

std::size_t FairGate::Waiting() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->waiting.size();
}

FairGate::Share::Share(std::shared_ptr<State> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

FairGate::Share::~Share() {
  std::vector<std::function<void()>> run;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!queue_.empty()) state_->waiting.erase({held_, turn_, this});
    dropped.swap(queue_);
    // Places a holder still had when it went are free again.
    state_->used -= std::min(state_->used, held_);
    held_ = 0;
    if (!key_.empty()) {
      auto it = state_->named.find(key_);
      if (it != state_->named.end() && it->second.expired()) state_->named.erase(it);
    }
    state_->Grant(run);
  }
  for (auto& fn : run) fn();
}

bool FairGate::Share::Acquire(std::function<void()> granted) {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->used < state_->capacity && state_->waiting.empty()) {
    ++state_->used;
    ++held_;
    return true;
  }
  if (queue_.empty()) {
    turn_ = ++state_->turns;
    state_->waiting.emplace(held_, turn_, this);
  }
  queue_.push_back(std::move(granted));
  return false;
}

bool FairGate::Share::TryAcquire() {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->used >= state_->capacity || !state_->waiting.empty()) return false;
  ++state_->used;
  ++held_;
  return true;
}

void FairGate::Share::Release() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    ReleaseLocked(run);
  }
  for (auto& fn : run) fn();
}

void FairGate::Share::ReleaseLocked(std::vector<std::function<void()>>& run) {
  {
    if (held_ == 0) return;
    if (!queue_.empty()) {
      // Its key in the order changes with what it holds.
      state_->waiting.erase({held_, turn_, this});
      --held_;
      state_->waiting.emplace(held_, turn_, this);
    } else {
      --held_;
    }
    --state_->used;
    state_->Grant(run);
  }
}

bool FairGate::Share::Lend() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (held_ == 0 || state_->lent >= state_->capacity) return false;
    // Only another share can use it: this one's own waiters would take it
    // straight back.
    const std::size_t own = queue_.empty() ? 0 : 1;
    if (state_->waiting.size() <= own) return false;
    ++state_->lent;
    ReleaseLocked(run);
  }
  for (auto& fn : run) fn();
  return true;
}

bool FairGate::Share::Reclaim(std::function<void()> granted) {
  std::shared_ptr<State> state = state_;
  auto reclaimed = [state, granted = std::move(granted)] {
    {
      std::lock_guard<std::mutex> lk(state->mu);
      --state->lent;
    }
    granted();
  };
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->used < state_->capacity && state_->waiting.empty()) {
      ++state_->used;
      ++held_;
      --state_->lent;
      return true;
    }
  }
  return Acquire(std::move(reclaimed));
}

void FairGate::Share::Forgo() {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->lent > 0) --state_->lent;
}

std::size_t FairGate::Share::Held() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return held_;
}

bool FairGate::Share::Waiting() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return !queue_.empty();
}

}  // namespace tarvex
