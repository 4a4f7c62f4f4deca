#pragma once
// The shutdown drain: after a termination signal the framework stops taking new
// work and lets work already in flight finish for a bounded time before the
// driver is stopped. A driver registers each piece of in-flight work with a
// Ticket and stops its intake from Stopping().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/cancel.hpp"

namespace tarvex::host {

class Drain {
 public:
  // One piece of in-flight work; releases its slot when destroyed. An empty
  // ticket (false) means the drain has begun and the work must not be started.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Release(); }

    explicit operator bool() const { return d_ != nullptr; }
    void Release();

   private:
    friend class Drain;
    explicit Ticket(Drain* d) : d_(d) {}
    Drain* d_ = nullptr;
  };

  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Registers in-flight work; an empty ticket once the drain has begun.
  Ticket Enter();

  // Cancelled when the drain begins: hook the intake's stop on it (on_cancel or
  // CancelRegistration). Callbacks run on the thread that runs the drain.
  const Cancel& Stopping() const { return stopping_; }
  bool draining() const { return stopping_.cancelled(); }
  std::size_t in_flight() const;

  // Begins the drain (refuses new tickets, cancels Stopping()) and waits until
  // no ticket is held or limit has passed. True when everything finished.
  bool Run(std::chrono::milliseconds limit);

 private:
  void Leave();

  Cancel stopping_ = Cancel::Root();
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace tarvex::host
