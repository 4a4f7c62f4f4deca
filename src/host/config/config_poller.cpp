#include "host/config/config_poller.hpp"

#include <future>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "host/app.hpp"
#include "host/observe/host_metrics.hpp"

namespace tarvex::host {

namespace asio = boost::asio;

ConfigFetch AppConfigFetch(app& a) {
  return [&a]() { return a.ApiClient().DriverConfig(a.identity.project, a.identity.driverId, a.identity.serviceId); };
}

// One chain of steps: a wait on the strand, or a fetch (and perhaps the start)
// on the pool; each step starts the next, so exactly one is under way until the
// task ends.
struct ConfigPoller::Task : std::enable_shared_from_this<ConfigPoller::Task> {
  Task(app& a, Driver& driver, StartFlags& flags, PollOptions opts, asio::io_context& io, TaskPool& pool)
      : a(a), driver(driver), flags(flags), opts(std::move(opts)), pool(pool), strand(asio::make_strand(io)),
        timer(strand), ended_future(ended.get_future()) {}

  app& a;
  Driver& driver;
  StartFlags& flags;
  const PollOptions opts;
  TaskPool& pool;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // on the strand
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::promise<void> ended;
  std::future<void> ended_future;

  std::chrono::milliseconds Actual(std::chrono::milliseconds nominal) const {
    return opts.wait ? opts.wait(nominal) : nominal;
  }

  void End() {
    if (!finished.exchange(true)) ended.set_value();
  }

  // On the strand.
  void Check() {
    if (stop) return End();
    if (!flags.wsConnected.load()) return Wait(opts.connect_wait);
    pool.Post([self = shared_from_this()] { self->Fetch(); });
  }

  // From the strand or the pool: the nominal wait is mapped where the step
  // that asks for it runs, the timer runs on the strand.
  void Wait(std::chrono::milliseconds nominal) {
    auto actual = Actual(nominal);
    asio::post(strand, [self = shared_from_this(), actual] {
      if (self->stop) return self->End();
      self->timer.expires_after(actual);
      self->timer.async_wait([self](boost::system::error_code) {
        if (self->stop) return self->End();
        self->Check();
      });
    });
  }

  // On the pool.
  void Fetch() {
    if (stop) return End();
    auto& log = *a.Logger;
    auto config = opts.fetch();
    if (!config) {
      CountConfigLoad("automatic", "fetch_failed");
      log.error("查询配置错误, " + config.error().message());
      return Wait(opts.retry_wait);
    }
    {
      std::lock_guard lock(flags.start_mu);
      if (flags.reloadFlag.load()) return End();
      if (*config != "[]") {
        // Shutting down: no new start.
        Drain::Ticket ticket;
        Drain* drain = a.ShutdownDrain();
        if (drain != nullptr && !(ticket = drain->Enter())) return End();
        if (stop) return End();
        Error err = driver.Start(a, *config);
        CountConfigLoad("automatic", err ? "failed" : "ok");
        if (err) log.warn("驱动启动错误, " + err.message());
        return End();  // a failed automatic start is not retried
      }
    }
    log.warn("查询配置为空");
    Wait(opts.retry_wait);
  }
};

WorkPlace::WorkPlace(app& a, asio::io_context* io, TaskPool* pool)
    : io_(io != nullptr ? io : a.executor), pool_(pool) {
  if (io_ == nullptr) {
    own_io_ = std::make_unique<IoRuntime>(1);
    io_ = &own_io_->context();
  }
  if (pool_ == nullptr) {
    own_pool_ = std::make_unique<TaskPool>(1);
    pool_ = own_pool_.get();
  }
}

ConfigPoller::ConfigPoller(app& a, Driver& driver, StartFlags& flags, PollOptions opts)
    : place_(a, opts.io, opts.pool) {
  if (!opts.fetch) opts.fetch = AppConfigFetch(a);
  t_ = std::make_shared<Task>(a, driver, flags, std::move(opts), place_.io(), place_.pool());
}

ConfigPoller::~ConfigPoller() {
  RequestStop();
  if (began_) t_->ended_future.wait();
}

void ConfigPoller::Begin() {
  began_ = true;
  asio::post(t_->strand, [t = t_] { t->Check(); });
}

void ConfigPoller::RequestStop() {
  t_->stop = true;
  asio::post(t_->strand, [t = t_] { t->timer.cancel(); });
}

bool ConfigPoller::finished() const { return t_->finished.load(); }

}  // namespace tarvex::host
