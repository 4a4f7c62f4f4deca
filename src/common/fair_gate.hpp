#pragma once
// A bounded number of places shared fairly between holders (the models of the
// uplink, the callers of the script service): max-min fairness. A holder alone
// may use every place. With N holders busy (holding places or waiting for
// one) each is guaranteed capacity/N: a holder takes a place beyond its share
// only while enough stay free for every other busy holder to reach its own,
// so a light holder never waits behind one that holds its places for long (a
// hung call); a holder that went idle keeps as many places free for itself
// as it held at most lately (two at least) for a while (the linger), so that
// its next reports, moments later, do not wait either; and each place that frees goes to the waiting holder
// that holds fewest. Nobody blocks: a holder that may take no
// place now queues a callback, which runs on the thread that frees the place,
// with the place already taken.
//
//   auto gate = std::make_shared<FairGate>(4096);
//   auto share = gate->Join("model-a");       // one per holder, kept
//   if (share->Acquire([..] { /* granted later */ })) { /* granted now */ }
//   share->Release();                         // the place goes back
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace tarvex {

class FairGate {
 public:
  class Share;

  // linger: how long a holder that went idle keeps its few places free
  // (zero: it counts for nobody from the moment it holds nothing).
  // sharedCap (zero: none): the most places one holder takes while any other
  // holder counts (busy or lingering). Where the places are a queue at a
  // shared service, this keeps the queue a light holder's work waits in
  // short, whatever a heavy holder has waiting; a holder alone still takes
  // every place.
  explicit FairGate(std::size_t capacity, std::chrono::milliseconds linger = std::chrono::seconds(5),
                    std::size_t sharedCap = 0);
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // The share of the holder named key: the same one for as long as any
  // handle to it lives, a new one after that. An empty key makes a share of
  // its own.
  std::shared_ptr<Share> Join(const std::string& key = {});

  std::size_t InUse() const;
  // Holders queued for a place now.
  std::size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One holder's claim on its gate. Thread-safe.
class FairGate::Share {
 public:
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Takes a place (true), or queues granted (false), which then runs once on
  // the thread that frees a place, with that place already taken for this
  // share: the caller gives it back with Release when it does not use it.
  // Queued callbacks of one share run in the order they were queued.
  bool Acquire(std::function<void()> granted);
  // Takes a place if one is free and nobody waits for one.
  bool TryAcquire();
  // Gives a place back; it goes to the waiting share that holds fewest.
  void Release();

  // Lends a place its holder does not use for a while (a task waiting for a
  // retry) to another share that waits for one: true when it went. At most
  // capacity places are out on loan at once, so that what holders keep
  // waiting stays bounded too. Reclaim takes a place back for the lender: like
  // Acquire, and the loan ends once the place is granted.
  bool Lend();
  bool Reclaim(std::function<void()> granted);
  // Ends a loan that will not be reclaimed (its task ended while it waited).
  void Forgo();

  std::size_t Held() const;

 private:
  friend class FairGate;
  friend struct FairGate::State;
  using Waiters = std::set<std::tuple<std::size_t, uint64_t, Share*>>;
  explicit Share(std::shared_ptr<State> state, std::string key);
  // With the gate's lock held: one place back (false when it held none).
  bool ReleaseLocked();

  std::shared_ptr<State> state_;
  const std::string key_;
  // Guarded by the gate's lock.
  std::size_t held_ = 0;
  std::deque<std::function<void()>> queue_;
  uint64_t turn_ = 0;  // its place in the order of waiters with equal holdings
  std::size_t active_ = static_cast<std::size_t>(-1);  // its index among the holders counted
  int64_t idleSinceMs_ = -1;  // when it went idle, while it lingers
  std::size_t peak_ = 0;      // the most it held since it was counted: what it keeps free while it lingers
  // Its entry of the waiting order while it is out of it, kept for the next
  // time it waits: at the bound a share enters and leaves it with every place.
  Waiters::node_type node_;
};


}  // namespace tarvex
