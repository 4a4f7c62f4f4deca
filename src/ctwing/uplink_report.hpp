#pragma once
// One received message from intake to its final outcome: it holds an
// in-flight slot and a shutdown-drain ticket, and it is acknowledged to the
// push service only when its outcome is final. A report that never reaches
// one (the process ends, a drain runs out) stays unacknowledged and the push
// service delivers it again.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/cancel.hpp"
#include "common/fair_gate.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "host/lifecycle/shutdown_drain.hpp"
#include "pulsar/client.hpp"

namespace tarvex::ctwing {

// The places of the reports being handled, shared fairly by the models of the
// process (each subscription joins it under its model's name). Nobody waits
// for one: a subscription that finds none free leaves its messages queued
// (their permits not given back to the push service) until a place is handed
// to it.
using InFlightLimit = FairGate;

// The consumer a report came from. Kept open until every report taken from it
// has ended, also after its model was reloaded or stopped, so that their
// acknowledgements still reach the broker; then closed through close, which
// closes the consumer and then the client without waiting.
class Subscription {
 public:
  using Closer = std::function<void(std::shared_ptr<pulsar::Consumer>, std::shared_ptr<pulsar::Client>)>;
  Subscription(std::shared_ptr<pulsar::Consumer> consumer, std::shared_ptr<pulsar::Client> client, Closer close);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Acknowledge(const pulsar::MessageId& id) { (void)consumer_->Acknowledge(id); }
  pulsar::Consumer& consumer() { return *consumer_; }

 private:
  std::shared_ptr<pulsar::Consumer> consumer_;
  std::shared_ptr<pulsar::Client> client_;
  Closer close_;
};

class Report {
 public:
  // acked: the message was acknowledged on receipt already. place: the share
  // of the in-flight bound whose place the report holds (already taken; may
  // be null). metrics (may be null) counts the report as received now and
  // ended at Finish.
  Report(std::shared_ptr<Subscription> subscription, pulsar::MessageId id, bool acked,
         std::shared_ptr<FairGate::Share> place, host::Drain::Ticket ticket,
         std::shared_ptr<ModelMetrics> metrics = nullptr);
  // Without Finish: slot and ticket go back, nothing is acknowledged.
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // The outcome is final: acknowledge (once) and give the slot back.
  void Finish(ReportOutcome outcome = ReportOutcome::kPublished);
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // While the report waits for a later attempt its place is lent to another
  // model that waits for one (if any does), so that a model whose reports
  // wait on retries does not hold the bound from the others; Resume takes it
  // back (fairly, through the model's share) and then runs attempt, now or on
  // the thread that frees a place. Called in turn, never concurrently.
  void Park();
  void Resume(std::function<void()> attempt);

 private:
  void Release();

  std::shared_ptr<Subscription> subscription_;
  const pulsar::MessageId id_;
  const bool acked_;
  std::shared_ptr<FairGate::Share> place_;
  std::atomic<bool> holding_;  // the place is taken
  bool lent_ = false;          // Park lent it; Resume reclaims it
  host::Drain::Ticket ticket_;
  std::shared_ptr<ModelMetrics> metrics_;
  std::atomic<bool> finished_{false};
};

using ReportPtr = std::shared_ptr<Report>;

}  // namespace tarvex::ctwing
