#pragma once
// A RabbitMQ consumer for tests that restart the broker: a quorum queue (it
// keeps what it holds through a restart) bound to an exchange, consumed with
// acknowledgements so that nothing is lost when the connection or the broker
// goes; it connects again on its own. Duplicates are kept.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::testing {

class AmqpCollector {
 public:
  AmqpCollector(int port, std::string user, std::string password, std::string exchange, std::string binding_key,
                std::string queue);
  ~AmqpCollector();
  AmqpCollector(const AmqpCollector&) = delete;
  AmqpCollector& operator=(const AmqpCollector&) = delete;

  // Whether it consumes (again, after a loss) within the timeout.
  bool WaitConsuming(std::chrono::milliseconds timeout);
  std::vector<std::string> Bodies();

 private:
  void Run();
  bool ConsumeOnce();  // one connection's life; false when it could not be set up

  const int port_;
  const std::string user_, password_, exchange_, binding_key_, queue_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> consuming_{false};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace tarvex::testing
