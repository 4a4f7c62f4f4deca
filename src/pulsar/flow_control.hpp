#pragma once
// Permits of one topic consumer: how many messages the broker may still send
// it. Permits go back to the broker as messages leave the consumer's queue for
// its owner, so FLOW follows the places the owner frees; all topics of a
// consumer share one byte budget that keeps the queue within its bound.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvex::pulsar {

// What the topics of one consumer share. Strand only.
struct PermitBudget {
  explicit PermitBudget(std::size_t limit_bytes);

  // What one message is expected to take: the first sample replaces the
  // start-up guess, later ones move it gradually.
  void NoteMessageSize(std::size_t bytes);

  const std::size_t limit_bytes;  // the queue's bound in (uncompressed) payload bytes
  uint64_t outstanding = 0;       // permits granted and not yet used, over all topics
  std::size_t expected_bytes;     // per message
  bool sized = false;             // expected_bytes comes from a received message
  std::size_t queued_bytes = 0;   // payload bytes in the consumer's queue
};

class FlowControl {
 public:
  // share: this topic's part of the consumer's queue, in messages.
  FlowControl(std::shared_ptr<PermitBudget> budget, uint32_t share);

  // A session began: the share, less what of it is still queued, is granted
  // like any refill (so within the byte budget).
  void StartSession();
  // Permits granted to a session are gone with it.
  void EndSession();
  // The broker sent an entry worth this many permits.
  void Used(uint32_t permits);
  // Permits used by entries that will not be queued (discarded, duplicates,
  // chunks held for their message): they come back at once.
  void Returned(uint32_t permits);
  // A message of this topic entered, or left, the consumer's queue.
  void Queued() { ++queued_; }
  void HandedOut();
  // The permits to send in a FLOW now (0: none). Counts them as granted.
  uint32_t Grant();

  uint32_t queued() const { return queued_; }
  uint64_t outstanding() const { return outstanding_; }
  PermitBudget& budget() { return *budget_; }

 private:
  void SetOutstanding(uint64_t permits);

  std::shared_ptr<PermitBudget> budget_;
  const uint32_t share_;
  uint32_t queued_ = 0;       // this topic's messages in the consumer's queue
  uint32_t returned_ = 0;     // permits owed to the broker since the last FLOW
  uint64_t outstanding_ = 0;  // permits granted and not yet used by the broker
};

}  // namespace tarvex::pulsar
