#include "pulsar/flow_control.hpp"

#include <algorithm>

#include "pulsar/frame.hpp"

namespace tarvex::pulsar {

PermitBudget::PermitBudget(std::size_t limit)
    : limit_bytes(std::max<std::size_t>(limit, 1)),
      // Until a message has been seen, assume the largest a broker passes by
      // default: the first FLOW then stays within the byte bound whatever comes.
      expected_bytes(std::max<std::size_t>(1, std::min<std::size_t>(limit_bytes, kMaxMessageSize))) {}

void PermitBudget::NoteMessageSize(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (!sized) {
    expected_bytes = bytes;
    sized = true;
  } else {
    expected_bytes = (expected_bytes * 7 + bytes) / 8 + 1;
  }
}

FlowControl::FlowControl(std::shared_ptr<PermitBudget> budget, uint32_t share)
    : budget_(std::move(budget)), share_(std::max<uint32_t>(1, share)) {}

void FlowControl::SetOutstanding(uint64_t permits) {
  budget_->outstanding -= std::min(budget_->outstanding, outstanding_);
  budget_->outstanding += permits;
  outstanding_ = permits;
}

void FlowControl::StartSession() {
  SetOutstanding(0);
  returned_ = share_ - std::min(share_, queued_);
}

void FlowControl::EndSession() { SetOutstanding(0); }

void FlowControl::Used(uint32_t permits) { SetOutstanding(outstanding_ - std::min<uint64_t>(outstanding_, permits)); }

void FlowControl::Returned(uint32_t permits) { returned_ += permits; }

void FlowControl::HandedOut() {
  if (queued_ > 0) --queued_;
  ++returned_;
}

uint32_t FlowControl::Grant() {
  if (returned_ == 0) return 0;
  // Nothing granted and nothing queued: the broker cannot send until we ask.
  const bool idle = outstanding_ == 0 && queued_ == 0;
  const uint32_t threshold = std::max<uint32_t>(1, share_ / 2);
  if (returned_ < threshold && !idle) return 0;
  // Bound the queue by bytes too: grant no more than what, at the expected
  // (uncompressed) size, fits beside what is queued and what the brokers may
  // still send to any topic of this consumer. At least one message is always
  // allowed, so large messages slow us, never stall.
  const PermitBudget& b = *budget_;
  const std::size_t per = std::max<std::size_t>(1, b.expected_bytes);
  const std::size_t committed = b.queued_bytes + b.outstanding * per;
  const uint64_t room = committed < b.limit_bytes ? (b.limit_bytes - committed) / per : 0;
  uint64_t grant = std::min<uint64_t>(returned_, room);
  if (grant == 0 && idle) grant = 1;
  if (grant == 0) return 0;
  SetOutstanding(outstanding_ + grant);
  returned_ -= static_cast<uint32_t>(grant);
  return static_cast<uint32_t>(grant);
}

}  // namespace tarvex::pulsar
