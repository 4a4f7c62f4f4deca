#pragma once
// Notifications to the service manager (systemd's sd_notify protocol):
// READY=1 once the driver-manager link is up (the brokers are up before the
// link starts), STATUS= with the readiness summary, WATCHDOG=1 from a timer on
// the process's executor at half the interval the manager asks for (so a
// wedged executor gets the process restarted), STOPPING=1 when the drain
// starts, RELOADING=1 (with MONOTONIC_USEC=) and READY=1 again around a
// reload the service manager asked for. Without a notify socket in the
// environment nothing is sent and no timer runs.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tarvex::host {

class SystemdNotifier {
 public:
  // status gives the short summary for STATUS=; it is called on the executor.
  SystemdNotifier(boost::asio::io_context& io, std::function<std::string()> status);
  // Stops the timer and waits until its handler no longer runs. Not from a
  // thread of the executor.
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool enabled() const;
  // The watchdog interval the manager asks for, if any.
  std::optional<std::chrono::microseconds> watchdog() const;

  // Starts the timer: WATCHDOG=1 (when asked for) and STATUS= when it changed.
  void Begin();
  // READY=1 with the status, the first time only. From any thread.
  void Ready();
  // STOPPING=1 with the status. From any thread.
  void Stopping();
  // RELOADING=1 with the monotonic time (as the manager's notify-reload type
  // wants it), when a reload begins; Reloaded() sends READY=1 and the status
  // when it has ended, whatever its outcome. Nothing before the first
  // Ready(): the manager would take READY=1 for the start-up's. From any thread.
  void Reloading();
  void Reloaded();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tarvex::host
