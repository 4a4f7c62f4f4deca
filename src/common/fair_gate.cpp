#include "common/fair_gate.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex {

struct FairGate::State {
  using Entry = Share::Waiters::value_type;
  explicit State(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  std::size_t used = 0;
  std::size_t lent = 0;  // places lent and not yet reclaimed
  uint64_t turns = 0;
  // Shares with a queued callback: fewest held first, then longest waiting.
  Share::Waiters waiting;
  std::unordered_map<std::string, std::weak_ptr<Share>> named;

  // Puts s in the waiting order under what it holds, behind the others that
  // hold as much: equal shares take turns.
  void Enter(Share* s) {
    s->turn_ = ++turns;
    if (s->node_.empty()) {
      waiting.emplace(s->held_, s->turn_, s);
      return;
    }
    s->node_.value() = Entry{s->held_, s->turn_, s};
    waiting.insert(std::move(s->node_));
  }
  void Leave(Share* s) { s->node_ = waiting.extract(Entry{s->held_, s->turn_, s}); }
  // s holds one place less; its order among the waiters follows.
  void Less(Share* s) {
    if (s->queue_.empty()) {
      --s->held_;
      return;
    }
    auto node = waiting.extract(Entry{s->held_, s->turn_, s});
    --s->held_;
    std::get<0>(node.value()) = s->held_;
    waiting.insert(std::move(node));
  }
  // The first waiter's callback with a free place taken for it; empty when
  // there is no free place or nobody waits.
  std::function<void()> GrantOne() {
    if (used >= capacity || waiting.empty()) return {};
    Share* s = std::get<2>(*waiting.begin());
    Leave(s);
    std::function<void()> next = std::move(s->queue_.front());
    s->queue_.pop_front();
    ++s->held_;
    ++used;
    if (!s->queue_.empty()) Enter(s);
    return next;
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
    if (!queue_.empty()) state_->Leave(this);
    dropped.swap(queue_);
    // Places a holder still had when it went are free again.
    state_->used -= std::min(state_->used, held_);
    held_ = 0;
    if (!key_.empty()) {
      auto it = state_->named.find(key_);
      if (it != state_->named.end() && it->second.expired()) state_->named.erase(it);
    }
    while (auto next = state_->GrantOne()) run.push_back(std::move(next));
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
  const bool first = queue_.empty();
  queue_.push_back(std::move(granted));
  if (first) state_->Enter(this);
  return false;
}

bool FairGate::Share::TryAcquire() {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->used >= state_->capacity || !state_->waiting.empty()) return false;
  ++state_->used;
  ++held_;
  return true;
}

bool FairGate::Share::ReleaseLocked() {
  if (held_ == 0) return false;
  state_->Less(this);
  --state_->used;
  return true;
}

void FairGate::Share::Release() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!ReleaseLocked()) return;
    next = state_->GrantOne();
  }
  if (next) next();
}

bool FairGate::Share::Lend() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (held_ == 0 || state_->lent >= state_->capacity) return false;
    // Only another share can use it: this one's own waiters would take it
    // straight back.
    const std::size_t own = queue_.empty() ? 0 : 1;
    if (state_->waiting.size() <= own) return false;
    ++state_->lent;
    ReleaseLocked();
    next = state_->GrantOne();
  }
  if (next) next();
  return true;
}

bool FairGate::Share::Reclaim(std::function<void()> granted) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->used < state_->capacity && state_->waiting.empty()) {
      ++state_->used;
      ++held_;
      --state_->lent;
      return true;
    }
  }
  return Acquire([state, granted = std::move(granted)] {
    {
      std::lock_guard<std::mutex> lk(state->mu);
      --state->lent;
    }
    granted();
  });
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
