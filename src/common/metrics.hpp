#pragma once
// Process metrics, exposed in the Prometheus text format (version 0.0.4).
//
// The hot path costs one relaxed atomic add: a caller looks a child up once (under
// the family's lock) and keeps the reference. A child taken off the page (Remove,
// RemoveSeries: a model that is no longer configured) is kept alive, not freed, so
// every reference stays valid for the registry's life; the same labels used again
// later get a fresh child that starts at 0.
//
//   auto& reports = metrics::Process().AddCounter(
//       "tarvex_uplink_reports_received_total", "Data reports received.", {"model"});
//   metrics::Counter& received = reports.With({model_id});  // once, e.g. at subscription
//   received.Inc();                                         // per report
//
//   auto& latency = metrics::Process().AddHistogram(
//       "tarvex_script_call_seconds", "Script call latency.", {"model"}, metrics::kLatencyBuckets);
//   latency.With({model_id}).Observe(seconds);
//
//   // A family without labels has its one child made at registration:
//   metrics::Process().AddGauge("tarvex_link_connected", "1 while ...").Only().Set(1);
//
// Registering a name again with the same type and labels returns the existing family,
// so two parts may both register what they share. The same name with another type,
// other labels or other buckets is a programming error and ends the process at once
// (it shows on the first start of any test).
//
// Received/ended/in-flight bookkeeping whose identity must hold in every scrape is
// a Flow (see AddFlow): the three families are written from one reading.
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex::metrics {

using Labels = std::vector<std::string>;  // label values, in the order of the family's label names

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// An integer gauge: connections up, subscriptions active, items in a queue.
class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Inc(int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n = 1) noexcept { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Fixed buckets given at registration (upper bounds, ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Seconds, for calls that take from a millisecond to the longest deadline we set.
inline const std::vector<double> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,    10,   30};

// Items that enter (received) and end with one of a fixed set of outcomes. Written
// as three families from one reading (ends read before entries), so that
// entered = sum of ended + in flight holds in every scrape.
class Flow {
 public:
  explicit Flow(size_t outcomes);
  void Enter() noexcept { entered_.fetch_add(1, std::memory_order_relaxed); }
  // outcome is the index into the outcome values given at registration.
  void End(size_t outcome) noexcept { ended_[outcome].fetch_add(1, std::memory_order_release); }
  uint64_t InFlight() const noexcept;

  struct Snapshot {
    uint64_t entered = 0;
    std::vector<uint64_t> ended;
    uint64_t inFlight = 0;
  };
  Snapshot Read() const;

 private:
  std::atomic<uint64_t> entered_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> ended_;
  size_t outcomes_;
};

enum class Type { kCounter, kGauge, kHistogram, kFlow };

// One metric name (or, for a Flow, three) and its children by label values.
template <class T>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<T>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The child for these label values (made on first use). Look it up once and keep
  // it: this takes a lock. Missing values are empty, surplus values ignored.
  T& With(Labels values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto& slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
  }
  // The child of a family without labels.
  T& Only() { return With({}); }

  // Takes the child of these label values off the page. Holders of it keep valid
  // memory (their counts just are not shown); a later With makes a fresh one.
  bool Remove(Labels values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto it = children_.find(values);
    if (it == children_.end()) return false;
    retired_.push_back(std::move(it->second));
    children_.erase(it);
    return true;
  }
  // Remove for every child whose label `label` has this value; how many.
  std::size_t RemoveWhere(const std::string& label, const std::string& value) {
    std::size_t index = 0;
    while (index < label_names_.size() && label_names_[index] != label) ++index;
    if (index == label_names_.size()) return 0;
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->first[index] != value) {
        ++it;
        continue;
      }
      retired_.push_back(std::move(it->second));
      it = children_.erase(it);
      ++n;
    }
    return n;
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // Calls fn(values, child) for every child, sorted by label values.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, child] : children_) fn(values, *child);
  }

 private:
  std::vector<std::string> label_names_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<T>> children_;
  // Removed children: code may still hold them. A few hundred bytes per removed
  // model, kept until the registry goes.
  std::vector<std::unique_ptr<T>> retired_;
};

// The names and help texts of the three families a Flow is written as.
struct FlowNames {
  std::string entered, enteredHelp;  // counter, e.g. ..._received_total
  std::string ended, endedHelp;      // counter with one more label, the outcome
  std::string inFlight, inFlightHelp;  // gauge
  std::string outcomeLabel = "outcome";
  std::vector<std::string> outcomes;  // the values of the outcome label, by index
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels, std::vector<double> bounds);
  Family<Flow>& AddFlow(const FlowNames& names, std::vector<std::string> labels);
  // A gauge without labels read at every scrape (the state lives elsewhere); fn runs
  // on the scraping thread under the registry's lock, so it must be thread-safe and
  // quick and must not register metrics. A later call with the same name replaces fn.
  // A NaN from fn (the state could not be read) is written as NaN.
  void AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> fn);
  // The same for a counter kept elsewhere (e.g. the CPU time the kernel counts).
  void AddCounterFunc(const std::string& name, const std::string& help, std::function<double()> fn);

  // Takes every series whose label `label` has this value off the page, in every
  // family that has the label (see Family::Remove); how many series went.
  std::size_t RemoveSeries(const std::string& label, const std::string& value);

  // The whole registry in the text format, families in registration order.
  std::string WriteText() const;

  struct Entry;  // one registered family

 private:
  Entry* Find(const std::string& name);
  Entry& Add(std::unique_ptr<Entry> e);
  void AddFunc(Type type, const std::string& name, const std::string& help, std::function<double()> fn);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The process's one registry (the endpoint serves it); tests make their own.
Registry& Process();

// Readiness: named checks registered by the parts that know; each returns an empty
// string when its part is ready, else what is not ready (shown to the operator).
class Readiness {
 public:
  using Check = std::function<std::string()>;
  // A later Add with the same name replaces the check.
  void Add(const std::string& name, Check check);
  // A short figure for the service manager's status line whether ready or not
  // (how many models are subscribed, say); replaced like a check.
  void AddSummary(const std::string& name, Check summary);
  // Trouble that leaves the process ready (one model backing off, say): shown
  // beside the verdict, never changing it; replaced like a check.
  void AddNotice(const std::string& name, Check notice);

  struct Report {
    bool ready = true;
    std::vector<std::pair<std::string, std::string>> notReady;  // name, reason
    std::vector<std::pair<std::string, std::string>> degraded;  // name, non-empty notice
    std::vector<std::string> summary;                           // non-empty figures, in order added
  };
  // Runs every check; no check registered means ready.
  Report Evaluate() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Check>> checks_;
  std::vector<std::pair<std::string, Check>> summaries_;
  std::vector<std::pair<std::string, Check>> notices_;
};

Readiness& ProcessReadiness();

// Text-format helpers, exposed for the writer's tests.
std::string EscapeLabelValue(const std::string& v);  // \ " and newline
std::string EscapeHelp(const std::string& v);        // \ and newline
std::string FormatDouble(double v);                  // shortest round-trip, +Inf, -Inf, NaN

}  // namespace tarvex::metrics
