#include "host/brokers/amqp_confirms.hpp"

namespace tarvex::host {

void AmqpConfirms::Add(uint64_t tag, std::string exchange, std::string routing_key, std::string body,
                       Clock::time_point deadline, Done done) {
  open_[tag] = Open{std::move(exchange), std::move(routing_key), std::move(body), deadline, std::move(done), {}};
}

void AmqpConfirms::Answer(uint64_t tag, bool multiple, const char* nack, Completions& out) {
  auto first = multiple ? open_.begin() : open_.find(tag);
  if (first == open_.end()) return;  // answered already, or expired
  auto last = multiple ? open_.upper_bound(tag) : std::next(first);
  for (auto it = first; it != last; ++it) {
    Open& o = it->second;
    Error err;
    if (nack != nullptr) {
      err = Error::Transient(nack);
    } else if (!o.returned.empty()) {
      err = Error::Transient("RabbitMQ退回消息," + o.returned);
    }
    out.emplace_back(std::move(o.done), std::move(err));
  }
  open_.erase(first, last);
}

void AmqpConfirms::Ack(uint64_t tag, bool multiple, Completions& out) { Answer(tag, multiple, nullptr, out); }

void AmqpConfirms::Nack(uint64_t tag, bool multiple, Completions& out) {
  Answer(tag, multiple, "RabbitMQ拒绝消息(nack)", out);
}

void AmqpConfirms::Return(const std::string& exchange, const std::string& routing_key, const std::string& body,
                          const std::string& reason) {
  for (auto& [tag, o] : open_) {
    if (o.returned.empty() && o.exchange == exchange && o.routing_key == routing_key && o.body == body) {
      o.returned = reason.empty() ? "returned" : reason;
      return;
    }
  }
}

void AmqpConfirms::FailAll(const std::string& reason, Completions& out) {
  for (auto& [tag, o] : open_) out.emplace_back(std::move(o.done), Error::Transient(reason));
  open_.clear();
}

void AmqpConfirms::Expire(Clock::time_point now, Completions& out) {
  // Tags grow with the time of publishing, and every publish gets the same
  // time to be answered: the oldest come first.
  auto it = open_.begin();
  for (; it != open_.end() && it->second.deadline <= now; ++it) {
    out.emplace_back(std::move(it->second.done), Error::Transient("RabbitMQ确认超时"));
  }
  open_.erase(open_.begin(), it);
}

}  // namespace tarvex::host
