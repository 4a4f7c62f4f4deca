#pragma once
// Acknowledgements of one topic consumer: which messages its owner holds,
// partly acknowledged batches, acknowledgements grouped into ACK commands, and
// those whose receipt has not come (sent again after a resubscribe, since the
// broker otherwise delivers their messages again). Strand only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pulsar/client.hpp"
#include "pulsar/frame.hpp"

namespace tarvex::pulsar {

// One entry (ledger, entry) of a topic.
struct EntryKey {
  uint64_t ledger;
  uint64_t entry;
  bool operator==(const EntryKey&) const = default;
};
struct EntryHash {
  std::size_t operator()(const EntryKey& k) const { return std::hash<uint64_t>()(k.ledger * 1000003u ^ k.entry); }
};
// One message: an entry, and its index when the entry is a batch (-1 otherwise).
struct MsgKey {
  uint64_t ledger;
  uint64_t entry;
  int32_t batch_index;
  bool operator==(const MsgKey&) const = default;
};
struct MsgHash {
  std::size_t operator()(const MsgKey& k) const {
    return std::hash<uint64_t>()((k.ledger * 1000003u ^ k.entry) * 31u + static_cast<uint32_t>(k.batch_index));
  }
};

class AckTracker {
 public:
  // A message goes to the owner: false when it has it already (a redelivery).
  bool Track(const MsgKey& k) { return in_flight_.insert(k).second; }
  bool Tracking(const MsgKey& k) const { return in_flight_.count(k) != 0; }
  // Acknowledged here already, its receipt not yet come.
  bool Unconfirmed(const EntryKey& k) const { return unconfirmed_.count(k) != 0; }

  // A batch entry arrived with these message indexes (of batch_size) still
  // to acknowledge: false when every message of it is acknowledged already.
  bool OpenBatch(const EntryKey& k, int32_t batch_size, const std::vector<int32_t>& indexes);
  // Whether a message of an open batch was acknowledged already.
  bool BatchIndexAcked(const EntryKey& k, int32_t index) const;

  // The owner acknowledged a message: its entry (or chunks) is queued for the
  // broker once nothing of it is left unacknowledged. Unknown or repeated ids
  // change nothing.
  void Acknowledge(const MessageId& id);
  // Queues an entry's acknowledgement.
  void Queue(const EntryKey& k);
  // True once after acknowledgements were queued: the caller schedules one Flush.
  bool TakeFlushRequest();
  // The queued acknowledgements, emptied.
  std::vector<EntryKey> TakeQueued();
  // ACK commands for keys (grouped); with receipts each has a request id from
  // next_request_id and is remembered until its receipt.
  std::vector<proto::BaseCommand> Commands(const std::vector<EntryKey>& keys, uint64_t consumer_id, bool receipts,
                                           const std::function<uint64_t()>& next_request_id);
  // A receipt came (a refused one leaves its entries unconfirmed); false when
  // it answers no request of this consumer.
  bool OnReceipt(const proto::CommandAckResponse& resp);
  // Entries acknowledged whose receipt never came.
  std::vector<EntryKey> UnconfirmedEntries() const;
  // Whatever the broker does with receipts, what waits for them is bounded by
  // count and by age.
  void Prune(std::chrono::steady_clock::time_point now);
  // A session ended: requests awaiting receipts are gone with it (their
  // entries stay unconfirmed, and are sent again).
  void EndSession();
  // A session began: the queue's content goes out with the resend.
  void StartSession() { queued_.clear(); }

  std::size_t unconfirmed() const { return unconfirmed_.size(); }
  std::size_t awaiting_receipt() const { return request_keys_; }

 private:
  struct BatchState {
    std::vector<bool> acked;
    int32_t remaining = 0;
  };
  struct Request {
    std::vector<EntryKey> keys;
    std::chrono::steady_clock::time_point sent;
  };

  std::unordered_set<MsgKey, MsgHash> in_flight_;                // queued or handed out, not acked
  std::unordered_map<EntryKey, BatchState, EntryHash> batches_;  // partly acknowledged batches
  std::unordered_map<EntryKey, std::chrono::steady_clock::time_point, EntryHash> unconfirmed_;
  std::deque<std::pair<EntryKey, std::chrono::steady_clock::time_point>> unconfirmed_order_;
  std::vector<EntryKey> queued_;
  bool flush_requested_ = false;
  std::map<uint64_t, Request> requests_;  // by request id, so oldest first
  std::size_t request_keys_ = 0;
};

}  // namespace tarvex::pulsar
