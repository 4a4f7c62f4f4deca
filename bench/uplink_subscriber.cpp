// Counting MQTT subscriber for the uplink load test. Every point carries the
// sequence number and the publish time (wall clock, microseconds) of the report
// it came from, as the values "seq" and "sentUs"; this program records when
// each arrives and prints one JSON line:
//   received, distinct, duplicates, missing (of seqs [first, first+expect)),
//   rate (points/s between the arrivals of the trim and 1-trim quantiles),
//   latencyUs p50/p99/p999/max over the same middle part.
//
//   uplink_subscriber --port N --first S --expect N [--topic data/#] [--idle-seconds 10] [--trim 0.1]
// Prints "ready" once subscribed; ends when every expected seq arrived, or
// after idle-seconds without a point (then some are missing).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_runtime.hpp"
#include "host/brokers/mqtt_client.hpp"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The number after "key": in a point's text (JSON numbers; -1 when absent).
double NumberAfter(std::string_view text, std::string_view key) {
  std::size_t p = text.find(key);
  if (p == std::string_view::npos) return -1;
  p += key.size();
  std::string digits(text.substr(p, 32));
  return std::strtod(digits.c_str(), nullptr);
}

struct Arrival {
  int64_t at_us;
  int64_t sent_us;
};

struct Recorder {
  int64_t first = 0;
  int64_t expect = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Arrival> arrivals;
  std::vector<uint8_t> seen;
  int64_t distinct = 0;
  int64_t duplicates = 0;
  int64_t outside = 0;
  int64_t last_arrival = 0;

  void Arrived(std::string_view text) {
    const int64_t at = NowUs();
    const auto seq = static_cast<int64_t>(NumberAfter(text, "\"seq\":"));
    const auto sent = static_cast<int64_t>(NumberAfter(text, "\"sentUs\":"));
    std::lock_guard<std::mutex> lk(mu);
    last_arrival = at;
    if (seq < first || seq >= first + expect) {
      ++outside;
      return;
    }
    auto& s = seen[static_cast<std::size_t>(seq - first)];
    if (s) {
      ++duplicates;
      return;
    }
    s = 1;
    arrivals.push_back({at, sent});
    if (++distinct == expect) cv.notify_all();
  }
};

int64_t Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const auto i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  std::string topic = "data/#";
  int64_t first = 0, expect = 0;
  int idle_seconds = 10;
  double trim = 0.1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") port = std::atoi(v);
    else if (k == "--topic") topic = v;
    else if (k == "--first") first = std::atoll(v);
    else if (k == "--expect") expect = std::atoll(v);
    else if (k == "--idle-seconds") idle_seconds = std::atoi(v);
    else if (k == "--trim") trim = std::atof(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (expect <= 0) {
    std::fprintf(stderr, "--expect N is required\n");
    return 2;
  }
  Recorder rec;
  rec.first = first;
  rec.expect = expect;
  rec.seen.assign(static_cast<std::size_t>(expect), 0);
  rec.arrivals.reserve(static_cast<std::size_t>(expect));

  tarvex::IoRuntime io(1);
  tarvex::host::MqttClientOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  auto client = tarvex::host::MqttClient::Make(io.context(), opts);
  client->OnMessage([&](const tarvex::host::MqttMessage& m) { rec.Arrived(m.payload); });
  client->OnLost([](const std::string& cause) { std::fprintf(stderr, "uplink_subscriber: %s\n", cause.c_str()); });
  for (int step = 0; step < 2; ++step) {
    std::promise<tarvex::Error> outcome;
    auto done = [&](tarvex::Error err) { outcome.set_value(std::move(err)); };
    if (step == 0) client->Connect(done);
    else client->Subscribe(topic, 0, done);
    if (tarvex::Error err = outcome.get_future().get()) {
      std::fprintf(stderr, "uplink_subscriber: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  {
    std::unique_lock<std::mutex> lk(rec.mu);
    const int64_t started = NowUs();
    while (rec.distinct < expect) {
      rec.cv.wait_for(lk, std::chrono::milliseconds(200));
      const int64_t last = rec.last_arrival ? rec.last_arrival : started;
      // Before the first point the wait is longer: the load may take a while to start.
      const int64_t limit = static_cast<int64_t>(idle_seconds) * 1000000 * (rec.last_arrival ? 1 : 6);
      if (NowUs() - last > limit) break;
    }
  }
  {
    std::promise<void> closed;
    client->Disconnect(std::chrono::milliseconds(250), [&] { closed.set_value(); });
    closed.get_future().wait_for(std::chrono::seconds(2));
  }

  std::lock_guard<std::mutex> lk(rec.mu);
  auto& a = rec.arrivals;
  std::sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) { return x.at_us < y.at_us; });
  const std::size_t n = a.size();
  const auto lo = static_cast<std::size_t>(trim * static_cast<double>(n));
  const std::size_t hi = n > lo ? n - 1 - lo : 0;
  double rate = 0;
  std::vector<int64_t> lat;
  if (hi > lo && a[hi].at_us > a[lo].at_us) {
    rate = static_cast<double>(hi - lo) * 1e6 / static_cast<double>(a[hi].at_us - a[lo].at_us);
    for (std::size_t i = lo; i <= hi; ++i) lat.push_back(a[i].at_us - a[i].sent_us);
  }
  const int64_t p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99), p999 = Percentile(lat, 0.999);
  const int64_t mx = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  std::printf(
      "{\"received\":%lld,\"distinct\":%lld,\"duplicates\":%lld,\"outside\":%lld,\"missing\":%lld,\"rate\":%.0f,"
      "\"latencyUs\":{\"p50\":%lld,\"p99\":%lld,\"p999\":%lld,\"max\":%lld},\"firstUs\":%lld,\"lastUs\":%lld}\n",
      static_cast<long long>(rec.distinct + rec.duplicates + rec.outside), static_cast<long long>(rec.distinct),
      static_cast<long long>(rec.duplicates), static_cast<long long>(rec.outside),
      static_cast<long long>(expect - rec.distinct), rate, static_cast<long long>(p50), static_cast<long long>(p99),
      static_cast<long long>(p999), static_cast<long long>(mx), static_cast<long long>(n ? a.front().at_us : 0),
      static_cast<long long>(n ? a.back().at_us : 0));
  return rec.distinct == expect && rec.duplicates == 0 ? 0 : 3;
}
