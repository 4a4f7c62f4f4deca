/*
 * Catches the termination and hangup signals on an executor strand and hands the first termination
 * signal to a thread blocked in WaitTerminate. State is shared with the posted steps and the
 * pending handler, so it lives until they are done; the signal set and closed stay on the strand,
 * while terminate crosses threads under mu.
 */
#include "host/lifecycle/signal_watch.hpp"

#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

namespace tarvex::host {

namespace asio = boost::asio;

struct SignalWatch::State : std::enable_shared_from_this<SignalWatch::State> {
  State(asio::io_context& io, std::function<void()> on_hangup)
      : strand(asio::make_strand(io)), set(strand, SIGTERM, SIGINT, SIGHUP), on_hangup(std::move(on_hangup)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::signal_set set;  // on the strand once built
  std::function<void()> on_hangup;
  bool closed = false;   // on the strand

  std::mutex mu;
  std::condition_variable cv;
  int terminate = 0;  // guarded by mu

  void Arm() {
    set.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int signo) {
      if (ec || self->closed) return;
      if (signo == SIGHUP) {
        self->on_hangup();
      } else {
        boost::system::error_code ignored;
        // Removing both restores their default action, so a second SIGTERM kills the process even
        // if the shutdown hangs; SIGHUP stays in the set.
        self->set.remove(SIGTERM, ignored);
        self->set.remove(SIGINT, ignored);
        {
          std::lock_guard lock(self->mu);
          if (self->terminate == 0) self->terminate = signo;
        }
        self->cv.notify_all();
      }
      self->Arm();
    });
  }
};

SignalWatch::SignalWatch(asio::io_context& io, std::function<void()> on_hangup)
    : s_(std::make_shared<State>(io, std::move(on_hangup))) {
  asio::post(s_->strand, [s = s_] { s->Arm(); });
}

SignalWatch::~SignalWatch() {
  std::promise<void> closed;
  auto f = closed.get_future();
  // On the strand no handler runs beside this step, and one already queued finds closed set and
  // returns; the wait below keeps the captured promise alive.
  asio::post(s_->strand, [s = s_, &closed] {
    s->closed = true;
    boost::system::error_code ignored;
    s->set.clear(ignored);
    s->set.cancel(ignored);
    closed.set_value();
  });
  f.wait();
}

int SignalWatch::WaitTerminate() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->terminate != 0; });
  return s_->terminate;
}

}  // namespace tarvex::host
