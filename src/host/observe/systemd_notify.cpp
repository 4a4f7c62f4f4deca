/*
 * Sends state messages to systemd through one strand, which owns the flags, the last status text
 * and the timer, so none of them needs a lock. Begin starts a tick that re-arms itself, while the
 * other calls post one message each. A reload is announced only after Ready has run, and its end
 * only after its start. Handlers hold the shared State, so it lives until the last one has gone.
 */
#include "host/observe/systemd_notify.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <systemd/sd-daemon.h>

namespace tarvex::host {

namespace asio = boost::asio;

namespace {

// Without a watchdog the timer only refreshes STATUS=.
constexpr std::chrono::seconds kStatusInterval{10};

void Notify(const std::string& text) { ::sd_notify(0, text.c_str()); }

}  // namespace

struct SystemdNotifier::State : std::enable_shared_from_this<SystemdNotifier::State> {
  State(asio::io_context& io, std::function<std::string()> status)
      : strand(asio::make_strand(io)), timer(strand), status(std::move(status)) {
    const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT: read once at start
    enabled = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    // Zero or a negative result leaves watchdog empty, and Tick then sends no WATCHDOG=1.
    if (enabled && ::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog = std::chrono::microseconds(usec);
  }

  asio::strand<asio::io_context::executor_type> strand;
  bool enabled = false;
  std::optional<std::chrono::microseconds> watchdog;

  // On the strand.
  asio::steady_timer timer;
  std::function<std::string()> status;
  std::string last_status;
  bool ready = false;
  bool reloading = false;
  bool stopped = false;

  std::string Status() {
    // Every sender that goes through here records the text, so the next Tick does not repeat a
    // status that Ready or Reloaded has just sent.
    last_status = status ? status() : std::string();
    return "STATUS=" + last_status;
  }

  void Tick() {
    // Cancelling the timer cannot recall a handler already queued with success; this flag stops
    // that one from re-arming.
    if (stopped) return;
    std::string text;
    if (watchdog) text = "WATCHDOG=1\n";
    // Status() overwrites last_status, so the old text is saved first for the comparison.
    std::string previous = last_status;
    std::string line = Status();
    if (last_status != previous) text += line;
    if (!text.empty()) Notify(text);
    // A 30 s watchdog gives a tick every 15000 ms. One of 1500 us is cut to 1 ms and halved to 0,
    // which the 1 ms floor below keeps from becoming a busy loop.
    auto every = watchdog ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog) / 2
                          : std::chrono::milliseconds(kStatusInterval);
    timer.expires_after(std::max(every, std::chrono::milliseconds(1)));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Tick();
    });
  }
};

SystemdNotifier::SystemdNotifier(asio::io_context& io, std::function<std::string()> status)
    : s_(std::make_shared<State>(io, std::move(status))) {}

SystemdNotifier::~SystemdNotifier() {
  if (!s_->enabled) return;
  std::promise<void> done;
  auto f = done.get_future();
  // Messages posted before this still go out first, as the strand keeps their order. Capturing
  // done by reference relies on the wait below, which ends only if the io_context is still being
  // run.
  asio::post(s_->strand, [s = s_, &done] {
    s->stopped = true;
    s->timer.cancel();
    done.set_value();
  });
  f.wait();
}

bool SystemdNotifier::enabled() const { return s_->enabled; }

std::optional<std::chrono::microseconds> SystemdNotifier::watchdog() const { return s_->watchdog; }

void SystemdNotifier::Begin() {
  if (!s_->enabled) return;
  asio::post(s_->strand, [s = s_] { s->Tick(); });
}

void SystemdNotifier::Ready() {
  if (!s_->enabled) return;
  asio::post(s_->strand, [s = s_] {
    if (s->ready || s->stopped) return;
    s->ready = true;
    Notify("READY=1\n" + s->Status());
  });
}

void SystemdNotifier::Reloading() {
  if (!s_->enabled) return;
  // Taken now, not when the strand gets to it: the manager compares it with the
  // time it sent the signal.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Microseconds: 5 s and 250000000 ns give 5250000.
  const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  asio::post(s_->strand, [s = s_, usec] {
    if (!s->ready || s->stopped) return;
    s->reloading = true;
    // This text bypasses Status(), so last_status keeps the summary from before and an unchanged
    // one does not replace it at the next tick.
    Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading configuration");
  });
}

void SystemdNotifier::Reloaded() {
  if (!s_->enabled) return;
  asio::post(s_->strand, [s = s_] {
    if (!s->reloading || s->stopped) return;
    s->reloading = false;
    Notify("READY=1\n" + s->Status());
  });
}

void SystemdNotifier::Stopping() {
  if (!s_->enabled) return;
  // Does not set stopped, so watchdog ticks go on during the drain until the destructor runs.
  asio::post(s_->strand, [s = s_] { Notify("STOPPING=1\n" + s->Status()); });
}

}  // namespace tarvex::host
