#pragma once
// The blocking side of a consumer made by Subscribe: a listener that takes a
// message from the consumer only for a caller waiting in Receive, so whatever
// is buffered stays in the consumer's queue, within its bounds.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "pulsar/client.hpp"

namespace tarvex::pulsar {

class ReceiveQueue {
 public:
  // The listener's side (the client's strand).
  bool Admit(std::function<void()> resume);
  void Push(Message m);

  // Waits for the next message; an error at once when cancel is cancelled or
  // the queue is closed.
  Result<Message> Pop(const Cancel& cancel);
  // Ends every wait; later pops fail.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;     // guarded by mu_
  std::size_t waiters_ = 0;       // guarded by mu_: callers in Pop
  std::function<void()> resume_;  // guarded by mu_: the consumer waits for room
  bool closed_ = false;           // guarded by mu_
};

}  // namespace tarvex::pulsar
