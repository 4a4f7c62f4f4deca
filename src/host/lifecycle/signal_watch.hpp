#pragma once
// The process's signals, caught on its executor: SIGTERM and SIGINT end the
// framework's run, SIGHUP asks for a reload.
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tarvex::host {

class SignalWatch {
 public:
  // Catches SIGTERM, SIGINT and SIGHUP from now on (one that came before the
  // wait below is kept for it). on_hangup runs on the executor for each SIGHUP;
  // keep it short.
  SignalWatch(boost::asio::io_context& io, std::function<void()> on_hangup);
  // Stops catching SIGHUP (and the others, if still caught) and waits until
  // no handler of this watch runs any more. Not from a thread of the executor.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until SIGTERM or SIGINT has arrived and returns its number. From
  // then on those two are no longer caught: a second one acts as usual.
  int WaitTerminate();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tarvex::host
