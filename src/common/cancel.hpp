#pragma once
// A cancellation signal: cancelled once, waited on, and the parent of child
// signals that are cancelled with it. Copies share the same signal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarvex {

class Cancel {
 public:
  using Callback = std::function<void()>;

  // A new signal that nothing else cancels.
  static Cancel Root();
  // A signal cancelled when this one is (and on its own).
  Cancel Child() const;

  void cancel() const;
  bool cancelled() const;
  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or the time has passed; true when cancelled.
  bool wait_for(std::chrono::milliseconds d) const;

  // Runs cb once when the signal is cancelled (at once, on this thread, if it
  // already is). The id removes it again; removal waits for a running callback.
  uint64_t on_cancel(Callback cb) const;
  void remove(uint64_t id) const;

  struct State;

 private:
  explicit Cancel(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Removes a callback when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration(const Cancel& c, Cancel::Callback cb) : c_(c), id_(c.on_cancel(std::move(cb))) {}
  ~CancelRegistration() { c_.remove(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  Cancel c_;
  uint64_t id_;
};

}  // namespace tarvex
