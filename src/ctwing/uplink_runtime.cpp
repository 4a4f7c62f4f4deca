#include "ctwing/uplink_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvex::ctwing {

UplinkRuntime::UplinkRuntime() : work_(boost::asio::make_work_guard(io_)), timerThread_([this] { io_.run(); }) {}

UplinkRuntime::~UplinkRuntime() {
  work_.reset();
  io_.stop();
  if (timerThread_.get_id() == std::this_thread::get_id()) {
    timerThread_.detach();  // the last owner let go inside a retry
  } else {
    timerThread_.join();
  }
}

void UplinkRuntime::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void UplinkRuntime::CloseLater(std::function<void()> fn) { closer_.Post(std::move(fn)); }

}  // namespace tarvex::ctwing
