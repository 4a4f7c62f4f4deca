#include "common/fair_gate.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/steady_millis.hpp"

namespace tarvex {

namespace {
constexpr std::size_t kInactive = static_cast<std::size_t>(-1);
// Places an idle holder keeps free for itself while it lingers, at least.
constexpr std::size_t kLingerReserve = 2;
}  // namespace

struct FairGate::State {
  using Entry = Share::Waiters::value_type;
  State(std::size_t c, std::chrono::milliseconds l, std::size_t cap)
      : capacity(c), linger(l.count()), sharedCap(cap), fair(c) {}
  const std::size_t capacity;
  const int64_t linger;  // ms
  const std::size_t sharedCap;  // 0: none
  mutable std::mutex mu;
  std::size_t used = 0;
  std::size_t lent = 0;  // places lent and not yet reclaimed
  uint64_t turns = 0;
  // Shares with a queued callback: fewest held first, then longest waiting.
  Share::Waiters waiting;
  std::unordered_map<std::string, std::weak_ptr<Share>> named;
  // The shares counted: busy ones (holding a place or waiting for one) and
  // lingering ones (idle since idleSinceMs_, for at most linger); each busy
  // one's guaranteed share of the places, and how many places are kept free:
  // what the busy shares lack of theirs, and a few for each lingering one.
  std::vector<Share*> active;
  std::size_t fair;
  std::size_t deficit = 0;
  std::size_t lingering = 0;    // of the shares counted
  int64_t countedAtMs = 0;      // when Recount last ran

  // Callbacks granted under the lock, run after it: usually one.
  struct Grants {
    std::function<void()> first;
    std::vector<std::function<void()>> more;
    void Add(std::function<void()> fn) {
      if (!first) {
        first = std::move(fn);
      } else {
        more.push_back(std::move(fn));
      }
    }
    void Run() {
      if (first) first();
      for (auto& fn : more) fn();
    }
  };

  void Drop(Share* s) {
    active[s->active_] = active.back();
    active[s->active_]->active_ = s->active_;
    active.pop_back();
    s->active_ = kInactive;
    s->idleSinceMs_ = -1;
    s->peak_ = 0;
  }
  // Counts the shares again (those that lingered long enough leave) and
  // derives the guarantee and what is kept free.
  void Recount() {
    const int64_t now = linger > 0 ? SteadyMillis() : 0;
    std::size_t busy = 0, lingering = 0, kept = 0;
    for (std::size_t i = 0; i < active.size();) {
      Share* s = active[i];
      if (s->idleSinceMs_ < 0) {
        ++busy;
      } else if (now - s->idleSinceMs_ > linger) {
        Drop(s);
        continue;
      } else {
        ++lingering;
        kept += std::max(kLingerReserve, s->peak_);
      }
      ++i;
    }
    this->lingering = lingering;
    countedAtMs = now;
    const std::size_t reserve = std::min(kept, capacity / 2);
    fair = std::max<std::size_t>(1, (capacity - reserve) / std::max<std::size_t>(1, busy));
    deficit = reserve;
    for (const Share* s : active) {
      if (s->idleSinceMs_ < 0 && s->held_ < fair) deficit += fair - s->held_;
    }
  }
  void Activate(Share* s) {
    if (s->active_ != kInactive) {
      if (s->idleSinceMs_ < 0) return;
      s->idleSinceMs_ = -1;
    } else {
      s->active_ = active.size();
      active.push_back(s);
    }
    Recount();
  }
  void Deactivate(Share* s) {
    if (s->active_ == kInactive) return;
    Drop(s);
    Recount();
  }
  // A share that holds nothing and waits for nothing lingers, or leaves at
  // once without a linger.
  void DeactivateIfIdle(Share* s) {
    if (s->held_ != 0 || !s->queue_.empty()) return;
    if (linger <= 0) return Deactivate(s);
    s->idleSinceMs_ = SteadyMillis();
    Recount();
  }
  // Whether the busy share s may take a free place now: within its guarantee,
  // or leaving enough free for the others to reach theirs (and for the
  // lingering their few).
  // A share at the cap while others count waits like one beyond its due: the
  // order of waiters puts every share that holds more behind it.
  bool Eligible(const Share* s) const {
    if (sharedCap > 0 && s->held_ >= sharedCap && active.size() > 1) return false;
    return used < capacity && (s->held_ < fair || capacity - used > deficit);
  }
  // The same, counting again first when a lingering share may have left
  // since (at most every 100 ms: it is the path of a share beyond its due).
  bool EligibleNow(const Share* s) {
    if (Eligible(s)) return true;
    if (lingering == 0 || used >= capacity || SteadyMillis() - countedAtMs < 100) return false;
    Recount();
    return Eligible(s);
  }
  void Took(Share* s) {
    if (s->held_ < fair) --deficit;  // s is busy
    ++s->held_;
    ++used;
    if (s->held_ > s->peak_) s->peak_ = s->held_;
  }
  void Gave(Share* s) {
    --s->held_;
    --used;
    if (s->held_ < fair) ++deficit;
  }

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
  // s gives one place back; its order among the waiters follows.
  void Less(Share* s) {
    if (s->queue_.empty()) {
      Gave(s);
      return;
    }
    auto node = waiting.extract(Entry{s->held_, s->turn_, s});
    Gave(s);
    std::get<0>(node.value()) = s->held_;
    waiting.insert(std::move(node));
  }
  // Hands free places to the waiters that may take them, the one that holds
  // fewest first (if it may not, nobody after it may).
  void Grant(Grants& out) {
    while (!waiting.empty()) {
      Share* s = std::get<2>(*waiting.begin());
      if (!EligibleNow(s)) return;
      Leave(s);
      out.Add(std::move(s->queue_.front()));
      s->queue_.pop_front();
      Took(s);
      if (!s->queue_.empty()) Enter(s);
    }
  }
};

FairGate::FairGate(std::size_t capacity, std::chrono::milliseconds linger, std::size_t sharedCap)
    : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1), linger, sharedCap)) {}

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
  State::Grants grants;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!queue_.empty()) state_->Leave(this);
    dropped.swap(queue_);
    // Places a holder still had when it went are free again.
    while (held_ > 0) state_->Gave(this);
    state_->Deactivate(this);
    if (!key_.empty()) {
      auto it = state_->named.find(key_);
      if (it != state_->named.end() && it->second.expired()) state_->named.erase(it);
    }
    state_->Grant(grants);
  }
  grants.Run();
}

bool FairGate::Share::Acquire(std::function<void()> granted) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->Activate(this);
  if (queue_.empty() && state_->EligibleNow(this)) {
    state_->Took(this);
    return true;
  }
  const bool first = queue_.empty();
  queue_.push_back(std::move(granted));
  if (first) state_->Enter(this);
  return false;
}

bool FairGate::Share::TryAcquire() {
  State::Grants grants;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->Activate(this);
    if (queue_.empty() && state_->EligibleNow(this)) {
      state_->Took(this);
      return true;
    }
    state_->DeactivateIfIdle(this);
    state_->Grant(grants);
  }
  grants.Run();
  return false;
}

bool FairGate::Share::ReleaseLocked() {
  if (held_ == 0) return false;
  state_->Less(this);
  state_->DeactivateIfIdle(this);
  return true;
}

void FairGate::Share::Release() {
  State::Grants grants;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!ReleaseLocked()) return;
    state_->Grant(grants);
  }
  grants.Run();
}

bool FairGate::Share::Lend() {
  State::Grants grants;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (held_ == 0 || state_->lent >= state_->capacity) return false;
    // Only another share can use it: this one's own waiters would take it
    // straight back.
    const std::size_t own = queue_.empty() ? 0 : 1;
    if (state_->waiting.size() <= own) return false;
    ++state_->lent;
    ReleaseLocked();
    state_->Grant(grants);
  }
  grants.Run();
  return true;
}

bool FairGate::Share::Reclaim(std::function<void()> granted) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->Activate(this);
    if (queue_.empty() && state_->EligibleNow(this)) {
      state_->Took(this);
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

}  // namespace tarvex
