#pragma once
// Publisher confirms on one channel: which publishes the broker still owes an
// answer, and what its acks, nacks and returns mean for each. Not thread-safe:
// the RabbitMQ adapter calls it under its connection's lock and runs the
// completions it hands back after releasing the lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvex::host {

class AmqpConfirms {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Error)>;
  using Completions = std::vector<std::pair<Done, Error>>;

  // A publish with the channel's delivery tag, to be answered by the deadline.
  // Tags and deadlines grow together (one time-out for every publish).
  void Add(uint64_t tag, std::string exchange, std::string routing_key, std::string body, Clock::time_point deadline,
           Done done);
  // basic.ack: the broker has the message (tag, or every tag up to it). A
  // message it returned before is still a failure.
  void Ack(uint64_t tag, bool multiple, Completions& out);
  // basic.nack: the broker could not take it.
  void Nack(uint64_t tag, bool multiple, Completions& out);
  // basic.return of a mandatory message no queue took. It names no tag: the
  // oldest open publish with the same exchange, routing key and body is the
  // one (two such are the same point; which of them fails does not matter).
  void Return(const std::string& exchange, const std::string& routing_key, const std::string& body,
              const std::string& reason);
  // The channel or connection is gone: nothing open will be answered.
  void FailAll(const std::string& reason, Completions& out);
  // Publishes past their deadline fail; an answer that comes later is ignored.
  void Expire(Clock::time_point now, Completions& out);

  size_t size() const { return open_.size(); }

 private:
  struct Open {
    std::string exchange;
    std::string routing_key;
    std::string body;
    Clock::time_point deadline;
    Done done;
    std::string returned;  // the broker's reason when it returned the message
  };
  void Answer(uint64_t tag, bool multiple, const char* nack, Completions& out);

  std::map<uint64_t, Open> open_;
};

}  // namespace tarvex::host
